#include "platform/ThreadUrgency.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {
namespace {

// The policy a thread started from the calling one gets, and a forked
// child's, as the child reports it through its exit status.
struct Inherited {
  int thread = -1;
  int child = -1;
};

Inherited inheritedPolicies() {
  Inherited inherited;
  std::thread([&] { inherited.thread = ::sched_getscheduler(0); }).join();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(::sched_getscheduler(0));
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    inherited.child = WEXITSTATUS(status);
  }
  return inherited;
}

// An enforcing thread is ahead of ordinary ones, but nothing it starts is:
// a child of the daemon or a helper thread must never hold a CPU that no
// account's thread can take back.
TEST(ThreadUrgencyTest, AnEnforcingThreadsChildrenAndThreadsAreOrdinary) {
  std::thread([] {
    if (!setCurrentThreadUrgency(ThreadUrgency::enforcing)) {
      GTEST_SKIP() << "needs the privilege for the real-time class (CAP_SYS_NICE)";
    }
    EXPECT_EQ(::sched_getscheduler(0), SCHED_RR | SCHED_RESET_ON_FORK);
    const auto inherited = inheritedPolicies();
    EXPECT_EQ(inherited.thread, SCHED_OTHER);
    EXPECT_EQ(inherited.child, SCHED_OTHER);
    EXPECT_TRUE(setCurrentThreadUrgency(ThreadUrgency::normal));
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  }).join();
}

} // namespace
} // namespace qm::platform
