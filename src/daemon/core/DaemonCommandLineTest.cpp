/*
 * Runs parse over a table of argument lists and checks which alternative of the variant comes
 * back, then its value.
 */
#include "daemon/core/DaemonCommandLine.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr auto daemon = DaemonCommandLine::Run::daemon;
constexpr auto finishRemoval = DaemonCommandLine::Run::finishRemoval;

TEST(DaemonCommandLineTest, RunsTheDaemonOrTheFinisherOnlyWhenAskedExactly) {
  // A row with no run expects an Answer, and only then is exitStatus compared; in the other rows
  // it is unused.
  const struct {
    std::vector<std::string> arguments;
    std::optional<DaemonCommandLine::Run> run;
    int exitStatus;
  } cases[] = {
      {{}, daemon, 0},
      {{"--finish-removal"}, finishRemoval, 0},
      // Only the first argument selects the finisher; what follows is its own.
      {{"--finish-removal", "--help"}, finishRemoval, 0},
      {{"--quiet", "--finish-removal"}, std::nullopt, cli::kUsageStatus},
      {{"--version"}, std::nullopt, 0},
      {{"--help"}, std::nullopt, 0},
      {{"run"}, std::nullopt, cli::kUsageStatus},
      {{""}, std::nullopt, cli::kUsageStatus},
  };
  for (const auto &c : cases) {
    const auto parsed = DaemonCommandLine::parse(c.arguments);
    // The row without arguments has no first element to use as a label.
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
    if (c.run) {
      // Checked first because std::get throws when the variant holds the other alternative.
      ASSERT_TRUE(std::holds_alternative<DaemonCommandLine::Run>(parsed)) << label;
      EXPECT_EQ(std::get<DaemonCommandLine::Run>(parsed), *c.run) << label;
    } else {
      ASSERT_TRUE(std::holds_alternative<cli::Answer>(parsed)) << label;
      EXPECT_EQ(std::get<cli::Answer>(parsed).exitStatus, c.exitStatus) << label;
    }
  }
}

} // namespace
} // namespace qm
