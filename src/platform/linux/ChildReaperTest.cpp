#include "platform/linux/ChildReaper.h"

#include "base/dispatch/RefusedThreadStarts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace qm::platform {
namespace {

pid_t spawnTrue() {
  pid_t pid = -1;
  char program[] = "/bin/true";
  char *argv[] = {program, nullptr};
  return ::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

bool waitForNoneWaiting() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ChildReaper::sweep() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A child whose reaper the machine refuses still gets reaped, once it has
// ended, instead of staying a zombie that holds a process id.
TEST(ChildReaperTest, AChildWhoseReaperIsRefusedIsReapedOnceItEnds) {
  dispatch::testing::RefusedThreadStarts machine;
  const pid_t pid = spawnTrue();
  ASSERT_GT(pid, 0);
  ASSERT_NO_THROW(ChildReaper::reapInBackground(pid));
  EXPECT_GE(machine.refusals(), 1u);
  ASSERT_TRUE(waitForNoneWaiting());
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

} // namespace
} // namespace qm::platform
