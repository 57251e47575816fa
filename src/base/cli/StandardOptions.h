#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What every installed program answers before it starts anything: "--help",
// "--version" and an argument it does not take.
namespace qm::cli {

// sysexits' EX_USAGE: the program was started wrongly.
inline constexpr int kUsageStatus = 64;

// A program's own words about itself.
struct Program {
  std::string_view name;    // "quillmarch-daemon"
  std::string_view summary; // what it is, one sentence
  std::string_view usage;   // the arguments after the name, "" for none
  std::string_view details; // how it is started and what its arguments do
  // "  PATH  what it is" lines: the files it reads and writes.
  std::string_view files = {};
  // "  STATUS  when" lines: how it ends.
  std::string_view exitStatus = {};
};

// Instead of starting: a text and the status to exit with. Help and version
// go to standard output, a usage error to standard error.
struct Answer {
  int exitStatus = 0;
  std::string text;
  bool toStandardError = false;

  bool operator==(const Answer &) const = default;
};

// What it is, its usage, details and options, then its files and exit
// statuses under "Files:" and "Exit status:"; its manual page is made from
// this same text.
Answer help(const Program &program);
// "<name> <version>", the build's one version.
Answer version(const Program &program);
// What was wrong, then the usage line; the argument is shown escaped.
Answer usageError(const Program &program, std::string_view badArgument);
// The usage line alone, for arguments that are wrong together.
Answer usage(const Program &program);
// A program a browser starts on a pipe, started from a terminal instead.
Answer notOnATerminal(const Program &program);

// Where a program's standard input and output lead.
struct Streams {
  bool inputIsTerminal = false;
  bool outputIsTerminal = false;

  static Streams ofThisProcess();
};

// "--help" (or "-h") or "--version" as the only argument: its answer; either
// among other arguments, before or after it: the usage as an error, whatever
// the others are. nullopt when neither is given. Every program's parser asks
// this first.
std::optional<Answer> standardAnswer(const Program &program,
                                     const std::vector<std::string> &arguments);

// A usage error for the first argument `takes` refuses (other than those
// two), else standardAnswer; nullopt when the program is to start.
std::optional<Answer> answerFor(const Program &program, const std::vector<std::string> &arguments,
                                const std::function<bool(std::string_view)> &takes);

// For a program that speaks native messaging on its standard streams: as
// answerFor, and then, with either stream a terminal, notOnATerminal, so no
// frame (the blocking state, a token) ever reaches a screen.
std::optional<Answer> answerForPipeProgram(const Program &program,
                                           const std::vector<std::string> &arguments,
                                           const std::function<bool(std::string_view)> &takes,
                                           Streams streams);

// Writes the answer where it belongs and returns its exit status.
int give(const Answer &answer);

// The arguments after the program's name.
std::vector<std::string> argumentsOf(int argc, char **argv);

} // namespace qm::cli
