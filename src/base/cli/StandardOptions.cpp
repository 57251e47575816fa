/*
 * Answers the standard command-line options and usage mistakes. Deciding and printing are
 * separate: the functions build an Answer with exit status, text and target stream, and give()
 * writes it and hands back the status. An empty optional means that the program should go on with
 * its own work. For a pipe program the checks run in order: unknown arguments, then the standard
 * options, then whether a terminal is attached.
 */
#include "base/cli/StandardOptions.h"

#include "base/BuildVersion.h"
#include "base/log/LogLine.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <utility>

namespace qm::cli {

namespace {

// The seven spaces match the width of "usage: ", so the program name lines up in both rows.
std::string usageLines(const Program &program) {
  const std::string name(program.name);
  std::string text = "usage: " + name;
  if (!program.usage.empty()) {
    text += " " + std::string(program.usage);
  }
  text += "\n       " + name + " --help | --version\n";
  return text;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    // A write may take only part of the text: if 60 of 100 bytes go out, the loop continues with
    // the other 40. An interrupted call is repeated; any other failure ends the output silently
    // and leaves the exit status as it was.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool isHelp(std::string_view argument) { return argument == "--help" || argument == "-h"; }

bool isStandard(std::string_view argument) { return isHelp(argument) || argument == "--version"; }

} // namespace

Answer help(const Program &program) {
  std::string text = std::string(program.name) + ": " + std::string(program.summary) + "\n\n";
  text += usageLines(program);
  if (!program.details.empty()) {
    text += "\n" + std::string(program.details);
    // The caller's text may or may not end in a newline; this makes it end in one either way.
    if (text.back() != '\n') {
      text += '\n';
    }
  }
  text += "\n  --help     show this help and exit\n"
          "  --version  show the version and exit\n";
  for (const auto &[heading, lines] :
       {std::pair{"Files:", program.files}, std::pair{"Exit status:", program.exitStatus}}) {
    // An empty section leaves out its heading too.
    if (!lines.empty()) {
      text += "\n" + std::string(heading) + "\n" + std::string(lines);
      if (text.back() != '\n') {
        text += '\n';
      }
    }
  }
  return {0, std::move(text), false};
}

Answer version(const Program &program) {
  return {0, std::string(program.name) + " " + std::string(BuildVersion::shortVersion) + "\n",
          false};
}

// The argument is escaped because it can hold control characters that would upset a terminal.
Answer usageError(const Program &program, std::string_view badArgument) {
  return {kUsageStatus,
          std::string(program.name) + ": unknown argument '" + log::escapeOutside(badArgument) +
              "'\n" + usageLines(program),
          true};
}

Answer usage(const Program &program) { return {kUsageStatus, usageLines(program), true}; }

Answer notOnATerminal(const Program &program) {
  const std::string name(program.name);
  return {kUsageStatus,
          name + ": " + std::string(program.summary) + "\n" + name +
              ": it speaks native messaging on a browser's pipe as standard input and output, "
              "not on a terminal (see " +
              name + " --help)\n",
          true};
}

// A closed descriptor counts as no terminal, just like a pipe or a file.
Streams Streams::ofThisProcess() {
  return {::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1};
}

std::optional<Answer> answerForPipeProgram(const Program &program,
                                           const std::vector<std::string> &arguments,
                                           const std::function<bool(std::string_view)> &takes,
                                           Streams streams) {
  // Arguments come first, so --help still works when typed at a terminal.
  if (auto answer = answerFor(program, arguments, takes)) {
    return answer;
  }
  // One end on a terminal is enough to refuse, since the program needs both as pipes.
  if (streams.inputIsTerminal || streams.outputIsTerminal) {
    return notOnATerminal(program);
  }
  return std::nullopt;
}

std::optional<Answer> standardAnswer(const Program &program,
                                     const std::vector<std::string> &arguments) {
  // Finds the first standard option, wherever it stands. It is honoured only when alone:
  // "--version --help" gives a usage error naming --version.
  const auto standard = std::find_if(arguments.begin(), arguments.end(), isStandard);
  if (standard == arguments.end()) {
    return std::nullopt;
  }
  if (arguments.size() == 1) {
    return isHelp(*standard) ? help(program) : version(program);
  }
  return Answer{kUsageStatus,
                std::string(program.name) + ": " + log::escapeOutside(*standard) +
                    " takes no other argument\n" + usageLines(program),
                true};
}

std::optional<Answer> answerFor(const Program &program, const std::vector<std::string> &arguments,
                                const std::function<bool(std::string_view)> &takes) {
  for (const std::string &argument : arguments) {
    // An unknown argument wins over a standard option, so "--help --bogus" complains about --bogus
    // when takes rejects it. The callback is asked only about arguments that are not standard.
    if (!isStandard(argument) && !takes(argument)) {
      return usageError(program, argument);
    }
  }
  return standardAnswer(program, arguments);
}

int give(const Answer &answer) {
  writeAll(answer.toStandardError ? STDERR_FILENO : STDOUT_FILENO, answer.text);
  return answer.exitStatus;
}

std::vector<std::string> argumentsOf(int argc, char **argv) {
  // argc can be 0, and argv + 1 would then lie past the end of the range. With argc 3 the result
  // has two entries.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

} // namespace qm::cli
