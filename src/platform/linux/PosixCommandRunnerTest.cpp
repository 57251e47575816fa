/*
 * Runs real shell commands through PosixCommandRunner and checks the status, the output and what
 * happens at the deadline. The two deadline tests differ in whether the process group can be
 * signalled.
 */
#include "platform/linux/PosixCommandRunner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace qm::platform {
namespace {

// Both output streams share one pipe, so their order is kept. The lone byte 0xFF is not UTF-8 and
// comes back as the replacement character, the `read` meets end of file at once because standard
// input is /dev/null, and death by signal 9 is reported as 128 + 9 = 137.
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
  // The "started" already printed is dropped: a timed-out run returns no output.
  EXPECT_EQ(result, (CommandResult{CommandResult::kTimedOut, ""}));
  // Five seconds leaves a slow machine room after the 0.3 s deadline, yet is far below the 30 s a
  // run waiting for the sleeps would take.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// As for pkexec's set-user-ID child: the signal is refused. The run still
// ends at its deadline, and the command goes on until it ends by itself.
TEST(PosixCommandRunnerTest, ADeadlineThatCannotKillStillEndsTheRun) {
  // The plus sign turns the lambda into the plain function pointer that Signal is.
  PosixCommandRunner runner(+[](pid_t, int) {
    errno = EPERM;
    return -1;
  });
  const std::string marker =
      ::testing::TempDir() + "qm-runner-outlived-" + std::to_string(::getpid());
  // The marker's existence is the evidence below, so one left behind must go first.
  std::remove(marker.c_str());
  const auto result = runner.run({"/bin/sh", "-c", "sleep 2; : > '" + marker + "'"}, 0.2);
  EXPECT_EQ(result, (CommandResult{CommandResult::kTimedOut, ""}));
  // The run ends after about 0.2 s while the command sleeps for 2 s, so the marker cannot be there
  // yet.
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the run waited for the command";
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the command was left to run";
  std::remove(marker.c_str());
}

} // namespace
} // namespace qm::platform
