#include "platform/linux/PosixCommandRunner.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::platform {
namespace {

TEST(PosixCommandRunnerTest, ReportsStatusAndCombinedOutput) {
  const struct {
    std::vector<std::string> argv;
    int status;
    std::string output;
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n"},
      {{"/bin/sh", "-c", "printf '\\377'"}, 0, "\xEF\xBF\xBD"},
      {{"/bin/sh", "-c", "read line; echo \"[$line]\""}, 0, "[]\n"},
      {{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9, ""},
      {{}, CommandResult::kCouldNotStart, ""},
      {{"/nonexistent/program"},
       CommandResult::kCouldNotStart,
       "/nonexistent/program: No such file or directory"},
  };
  PosixCommandRunner runner;
  for (const auto &c : cases) {
    EXPECT_EQ(runner.run(c.argv, 10), (CommandResult{c.status, c.output}))
        << ::testing::PrintToString(c.argv);
  }
}

TEST(PosixCommandRunnerTest, TheDeadlineKillsTheWholeGroup) {
  PosixCommandRunner runner;
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open: only killing the group ends it.
  const auto result = runner.run({"/bin/sh", "-c", "sleep 30 & echo started; sleep 30"}, 0.3);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, (CommandResult{CommandResult::kTimedOut, ""}));
  EXPECT_LT(took, std::chrono::seconds(5));
}

} // namespace
} // namespace qm::platform
