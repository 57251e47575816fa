/*
 * Runs a table of command lines through AppCommandLine::parse and compares whether an answer came
 * back and with which exit status, then checks how the help text begins.
 */
#include "app/shell/AppCommandLine.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(AppCommandLineTest, AnswersHelpVersionAndUnknownOptionsAndLeavesTheRestToTheToolkit) {
  const struct {
    std::vector<std::string> arguments;
    // None means parse gives no answer and the arguments go on to the toolkit.
    std::optional<int> exitStatus;
  } cases[] = {
      {{}, std::nullopt},
      {{"corvanta://open/device-setup"}, std::nullopt},
      {{"corvanta://open/device-setup", "corvanta://open/device-setup"}, std::nullopt},
      {{"--display=:1", "corvanta://open/device-setup"}, std::nullopt},
      {{"--display", ":1"}, std::nullopt},
      {{"--gapplication-service"}, std::nullopt},
      {{"--g-fatal-warnings", "--class=Corvanta"}, std::nullopt},
      {{"--help-gtk"}, std::nullopt},
      {{"--", "--version"}, std::nullopt},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"CORVANTA://open/settings"}, std::nullopt},
      {{"corvanta://open/device-setup", "--version"}, cli::kUsageStatus},
      {{"--help", "--bogus"}, cli::kUsageStatus},
      {{"--help=x"}, cli::kUsageStatus},
      {{"/nonexistent/file.json"}, cli::kUsageStatus},
      {{"file:///nonexistent/file.json"}, cli::kUsageStatus},
      {{"https://quillmarch.example/"}, cli::kUsageStatus},
      {{"--bogus"}, cli::kUsageStatus},
      {{"--display"}, cli::kUsageStatus},
      {{"--displays=:1"}, cli::kUsageStatus},
      {{"-x", "--help"}, cli::kUsageStatus},
  };
  for (const auto &c : cases) {
    const auto answer = AppCommandLine::parse(c.arguments);
    // The last argument names the row, so rows that end alike share a label.
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments.back();
    // An assertion rather than an expectation, because the status is dereferenced below. A
    // mismatch ends the test, and the later rows are not tried.
    ASSERT_EQ(answer.has_value(), c.exitStatus.has_value()) << label;
    if (answer) {
      EXPECT_EQ(answer->exitStatus, *c.exitStatus) << label;
    }
  }
  // Searching backwards from position 0 can match only at the start, so 0 means the text begins
  // with this.
  EXPECT_EQ(AppCommandLine::parse({"--help"})->text.rfind("quillmarch-app: Corvanta", 0), 0u);
}

} // namespace
} // namespace qm
