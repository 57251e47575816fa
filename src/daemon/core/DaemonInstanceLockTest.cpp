/*
 * Checks how a daemon takes its lock file: a free one at once, a held one after waiting, and one
 * that cannot be created not at all. Each test works in a fresh temporary directory and hands
 * `take` a clock and a sleep from FakeTime, so the sleep count and the clock show how long it
 * waited without real time passing. The result holds either the lock or a Refusal with an exit
 * status and a message.
 */
#include "daemon/core/DaemonInstanceLock.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qm {
namespace {

// Virtual time: each sleep advances the clock; `onSleep` runs first.
struct FakeTime {
  double now = 100;
  int sleeps = 0;
  std::function<void()> onSleep;

  // Both functions keep a pointer to this object, so it must outlive the Env and stay where it is.
  DaemonInstanceLock::Env env() {
    return {[this] { return now; },
            [this](double seconds) {
              // Counted before the hook runs, so the hook sees 1 during the first sleep.
              ++sleeps;
              if (onSleep) {
                onSleep();
              }
              now += seconds;
            }};
  }
};

TEST(DaemonInstanceLockTest, TakesAFreeLockOwnerOnlyAndHoldsItAgainstASecondDaemon) {
  testing::TempDir dir;
  const std::string path = dir / "daemon.lock";
  FakeTime time;
  auto first = DaemonInstanceLock::take(path, "dev", time.env());
  ASSERT_TRUE(std::holds_alternative<files::FileLock>(first));
  EXPECT_EQ(time.sleeps, 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky, so none of those may be set
  // either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // `first` is still in scope here, so its lock is held throughout this call.
  auto second = DaemonInstanceLock::take(path, "dev", time.env());
  ASSERT_TRUE(std::holds_alternative<DaemonInstanceLock::Refusal>(second));
  const auto &refusal = std::get<DaemonInstanceLock::Refusal>(second);
  EXPECT_EQ(refusal.exitStatus, DaemonInstanceLock::runningStatus);
  EXPECT_EQ(refusal.message, "quillmarch-daemon: another daemon of mode dev is running (it holds " +
                                 path + "); not starting");
  // It waited out the whole grace, and about no more.
  EXPECT_GE(time.now, 100 + DaemonInstanceLock::waitSeconds);
  EXPECT_LE(time.now, 100 + DaemonInstanceLock::waitSeconds + 2 * DaemonInstanceLock::retrySeconds);
}

TEST(DaemonInstanceLockTest, ALastDaemonStillEndingIsWaitedFor) {
  testing::TempDir dir;
  const std::string path = dir / "daemon.lock";
  auto ending = files::FileLock::tryAcquire(path);
  ASSERT_TRUE(ending);
  FakeTime time;
  time.onSleep = [&] {
    // The holder lets go within the third sleep; the next try must succeed, which leaves the count
    // at exactly 3.
    if (time.sleeps == 3) {
      ending.reset();
    }
  };
  EXPECT_TRUE(
      std::holds_alternative<files::FileLock>(DaemonInstanceLock::take(path, "prod", time.env())));
  EXPECT_EQ(time.sleeps, 3);
}

TEST(DaemonInstanceLockTest, ALockThatCannotBeMadeRefusesAtOnceAndSaysWhy) {
  testing::TempDir dir;
  // The parent directory does not exist, and waiting would not create it, hence no sleep.
  const std::string path = dir / "missing/daemon.lock";
  FakeTime time;
  auto taken = DaemonInstanceLock::take(path, "prod", time.env());
  ASSERT_TRUE(std::holds_alternative<DaemonInstanceLock::Refusal>(taken));
  const auto &refusal = std::get<DaemonInstanceLock::Refusal>(taken);
  EXPECT_EQ(refusal.exitStatus, DaemonInstanceLock::unavailableStatus);
  EXPECT_EQ(refusal.message, "quillmarch-daemon: cannot lock " + path +
                                 " (No such file or directory); not starting");
  EXPECT_EQ(time.sleeps, 0);
}

} // namespace
} // namespace qm
