/*
 * Pins the texts and exit statuses a program answers with instead of starting, using one made-up
 * program that takes a single flag. Two table-driven tests run argument lists through answerFor
 * and answerForPipeProgram, where nullopt in a row means the program is to start. The test between
 * them compares whole help and usage texts, so a change of wording or blank lines there fails
 * here. Streams are passed in as plain values, so no real terminal is needed.
 */
#include "base/cli/StandardOptions.h"

#include "base/BuildVersion.h"

#include <gtest/gtest.h>

namespace qm::cli {
namespace {

// files and exitStatus keep their empty defaults, so help for this program ends after the options;
// one test fills them in on a copy.
const Program tool{"qm-tool", "A tool of the tests.", "[--quiet]",
                   "Started by the tests.\n  --quiet  say less"};

// Refuses "--help" and "--version" too, so the rows that expect status 0 for them show that they
// are answered without this function's consent.
bool takesQuiet(std::string_view argument) { return argument == "--quiet"; }

TEST(StandardOptionsTest, HelpOrVersionAloneOrTheFirstBadArgumentAnswersBeforeTheProgramStarts) {
  const std::string version = "qm-tool " + std::string(BuildVersion::shortVersion) + "\n";
  // Rows with two faults fix which one is reported: "--version --bogus" names '--bogus', because
  // an argument the program does not take comes before the complaint that --version stands alone.
  const struct {
    std::vector<std::string> arguments;
    std::optional<int> exitStatus;
    // Only this much of the start of the text is compared, so most rows stop after the first line.
    std::string textStart;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{"--quiet"}, std::nullopt, ""},
      {{"--help"}, 0, "qm-tool: A tool of the tests.\n"},
      {{"-h"}, 0, "qm-tool: A tool of the tests.\n"},
      // Help and version stand alone: anything beside them starts nothing.
      {{"--quiet", "--version"}, kUsageStatus, "qm-tool: --version takes no other argument\n"},
      {{"--help", "--quiet"}, kUsageStatus, "qm-tool: --help takes no other argument\n"},
      {{"-h", "-h"}, kUsageStatus, "qm-tool: -h takes no other argument\nusage: qm-tool"},
      {{"--version", "--bogus"}, kUsageStatus, "qm-tool: unknown argument '--bogus'\n"},
      {{"--bogus", "--help"}, kUsageStatus, "qm-tool: unknown argument '--bogus'\n"},
      {{"--help=x"}, kUsageStatus, "qm-tool: unknown argument '--help=x'\n"},
      {{"-"}, kUsageStatus, "qm-tool: unknown argument '-'\n"},
      // Outside text reaches a terminal only escaped.
      {{"\x1b[2J"}, kUsageStatus, "qm-tool: unknown argument '\\x1b[2J'\n"},
  };
  for (const auto &c : cases) {
    const auto answer = answerFor(tool, c.arguments, takesQuiet);
    // An empty list has no first element to name the row by.
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
    // Has to be an ASSERT: the checks below dereference both optionals, and once they agree,
    // testing answer alone covers the two.
    ASSERT_EQ(answer.has_value(), c.exitStatus.has_value()) << label;
    if (!answer) {
      continue;
    }
    EXPECT_EQ(answer->exitStatus, *c.exitStatus) << label;
    EXPECT_EQ(answer->toStandardError, *c.exitStatus != 0) << label;
    EXPECT_EQ(answer->text.substr(0, c.textStart.size()), c.textStart) << label;
  }
}

TEST(StandardOptionsTest, HelpSaysWhatItIsHowItStartsAndItsUsage) {
  // The details passed in end without a newline, yet the expected text has a line break and a
  // blank line before the options.
  EXPECT_EQ(help(tool).text, "qm-tool: A tool of the tests.\n"
                             "\n"
                             "usage: qm-tool [--quiet]\n"
                             "       qm-tool --help | --version\n"
                             "\n"
                             "Started by the tests.\n"
                             "  --quiet  say less\n"
                             "\n"
                             "  --help     show this help and exit\n"
                             "  --version  show the version and exit\n");
  // Its files and exit statuses, where it names them, under their headings.
  Program described = tool;
  // files comes without a final newline and exitStatus with one; the expected text ends each
  // section with exactly one.
  described.files = "  /var/log/qm-tool.log  its log";
  described.exitStatus = "  0   done\n  64  started wrongly\n";
  EXPECT_EQ(help(described).text, help(tool).text + "\n"
                                                    "Files:\n"
                                                    "  /var/log/qm-tool.log  its log\n"
                                                    "\n"
                                                    "Exit status:\n"
                                                    "  0   done\n"
                                                    "  64  started wrongly\n");
  EXPECT_EQ(usageError(tool, "-x").text, "qm-tool: unknown argument '-x'\n"
                                         "usage: qm-tool [--quiet]\n"
                                         "       qm-tool --help | --version\n");
  // With no arguments to show, no space may trail the name. Comparing the whole Answer checks the
  // status and the stream as well.
  EXPECT_EQ(usage(Program{"bare", "", "", ""}),
            (Answer{kUsageStatus, "usage: bare\n       bare --help | --version\n", true}));
}

TEST(StandardOptionsTest, AProgramOfABrowsersPipeRefusesATerminalOnEitherStream) {
  const struct {
    Streams streams;
    std::vector<std::string> arguments;
    std::optional<int> exitStatus;
  } cases[] = {
      {{false, false}, {}, std::nullopt},
      {{true, false}, {}, kUsageStatus},
      {{false, true}, {}, kUsageStatus},
      {{true, true}, {"--quiet"}, kUsageStatus},
      // Help and version still answer on a terminal.
      {{true, true}, {"--help"}, 0},
      {{true, true}, {"--version"}, 0},
      {{false, false}, {"--bogus"}, kUsageStatus},
  };
  // The argument answers win over the terminal check: "--help" with both streams on a terminal
  // expects 0, while no arguments with just one terminal expects 64.
  for (const auto &c : cases) {
    const auto answer = answerForPipeProgram(tool, c.arguments, takesQuiet, c.streams);
    ASSERT_EQ(answer.has_value(), c.exitStatus.has_value())
        << c.streams.inputIsTerminal << c.streams.outputIsTerminal;
    if (answer) {
      EXPECT_EQ(answer->exitStatus, *c.exitStatus);
    }
  }
  // A bad argument and a terminal both end with 64, so only the text tells which refusal was
  // given.
  EXPECT_EQ(answerForPipeProgram(tool, {}, takesQuiet, {true, false})->text,
            notOnATerminal(tool).text);
  EXPECT_NE(notOnATerminal(tool).text.find("A tool of the tests."), std::string::npos);
}

} // namespace
} // namespace qm::cli
