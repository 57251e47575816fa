#include "platform/linux/ChildReaper.h"

#include "base/dispatch/RefusedThreadStarts.h"
#include "support/WaitFor.h"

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

// A child whose reaper the machine refuses still gets reaped, once it has
// ended, instead of staying a zombie that holds a process id.
TEST(ChildReaperTest, AChildWhoseReaperIsRefusedIsReapedOnceItEnds) {
  dispatch::testing::RefusedThreadStarts machine;
  const pid_t pid = spawnTrue();
  ASSERT_GT(pid, 0);
  ASSERT_NO_THROW(ChildReaper::reapInBackground(pid));
  EXPECT_GE(machine.refusals(), 1u);
  ASSERT_TRUE(testing::waitFor(10, [] { return ChildReaper::sweep() == 0; }));
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

} // namespace
} // namespace qm::platform
