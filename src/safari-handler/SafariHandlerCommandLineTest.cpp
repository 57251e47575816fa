/*
 * Runs the argument parser over a table of starts, checking which go on to serving and which end
 * with an exit status.
 */
#include "safari-handler/SafariHandlerCommandLine.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(SafariHandlerCommandLineTest, AnswersFramesOnlyOnAPipeAndTakesNoArguments) {
  const struct {
    std::vector<std::string> arguments;
    cli::Streams streams;
    // nullopt stands for a start that gets no answer and serves frames.
    std::optional<int> exitStatus;
  } cases[] = {
      {{}, {false, false}, std::nullopt},     {{"--help"}, {true, true}, 0},
      {{"--version"}, {false, false}, 0},     {{"frame"}, {false, false}, cli::kUsageStatus},
      {{}, {true, false}, cli::kUsageStatus}, {{}, {false, true}, cli::kUsageStatus},
  };
  for (const auto &c : cases) {
    const auto answer = SafariHandlerCommandLine::parse(c.arguments, c.streams);
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
    // ASSERT rather than EXPECT: the exitStatus dereference below needs both sides to agree.
    ASSERT_EQ(answer.has_value(), c.exitStatus.has_value()) << label;
    if (answer) {
      EXPECT_EQ(answer->exitStatus, *c.exitStatus) << label;
    }
  }
}

} // namespace
} // namespace qm
