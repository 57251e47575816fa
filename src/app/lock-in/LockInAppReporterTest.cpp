/*
 * Tests the reporter with a real coordinator and a fake sleep watch, judging by log lines, request
 * counts and the stored credential. Sleep watch events need executor.runUntilIdle() to arrive,
 * since they hop through the main queue, while direct calls to the reporter act at once. The retry
 * tests rely on two ways of passing time: clocks.sleep() runs no timers, and executor.advance()
 * does.
 */
#include "app/lock-in/LockInAppReporter.h"

#include "app/lock-in/LockInAppCoordinatorTestHarness.h"
#include "platform/fakes/FakeSleepWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace qm {
namespace {

class LockInAppReporterTest : public testing::LockInAppCoordinatorTestBase {
protected:
  std::shared_ptr<LockInAppReporter> start() {
    // The values are positional, so they must follow the order of LockInAppReporter::Parts.
    auto reporter = LockInAppReporter::create(
        {environment(), defaults, queuePath(), secrets, transport, scheduler, sleepWatch});
    executor.runUntilIdle();
    return reporter;
  }

  // A reporter whose first send of one queued observation the backend
  // refused, so a retry is waiting.
  std::shared_ptr<LockInAppReporter> startWithASendRefused() {
    // Seeded before start() so that the coordinator finds it, and under token-a, the credential
    // adopted below.
    seedQueue({item(clocks.continuousNs())});
    auto reporter = start();
    reporter->coordinator()->adoptCredential("token-a", "device-1");
    executor.runUntilIdle();
    // The strict-mode fetch waits ahead of the observation post and has to be answered first, or
    // the 503 would go to it instead.
    answerCoverage(false);
    answer(503);
    return reporter;
  }

  // Matches whole lines, unlike logged(), which accepts a part of one.
  std::size_t count(const std::string &line) const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::shared_ptr<QueueLockInScheduler> scheduler = std::make_shared<QueueLockInScheduler>(main);
  std::shared_ptr<platform::FakeSleepWatch> sleepWatch =
      std::make_shared<platform::FakeSleepWatch>();
};

TEST_F(LockInAppReporterTest, EitherSleepPausesAccrualUntilBothAreAwake) {
  auto reporter = start();
  EXPECT_EQ(sleepWatch->starts, 1);
  sleepWatch->screensSleep(true); // the state at start: already asleep
  executor.runUntilIdle();
  EXPECT_EQ(count("awake accrual paused (sleep)"), 1u);

  // A repeated sleep and the screens waking both leave the system flag set, so the combined state
  // does not change.
  sleepWatch->systemSleep(true);
  sleepWatch->systemSleep(true);
  sleepWatch->screensSleep(false);
  executor.runUntilIdle();
  EXPECT_EQ(count("awake accrual paused (sleep)"), 1u) << "still asleep: no second pause";
  EXPECT_EQ(count("awake accrual resumed (wake)"), 0u) << "the system flag is still set";

  sleepWatch->systemSleep(false);
  executor.runUntilIdle();
  EXPECT_EQ(count("awake accrual resumed (wake)"), 1u);
  EXPECT_FALSE(reporter->systemAsleep());
  EXPECT_FALSE(reporter->screensAsleep());
}

TEST_F(LockInAppReporterTest, EventsAfterTheReporterIsGoneAreIgnored) {
  // Drops the reporter while the sleep watch still holds its callbacks.
  start().reset();
  sleepWatch->systemSleep(true);
  executor.runUntilIdle();
  EXPECT_EQ(count("awake accrual paused (sleep)"), 0u);
}

// The retry timer counts awake time only: after a sleep longer than the
// back-off, the wake sends at once instead of a back-off later.
TEST_F(LockInAppReporterTest, WakeFlushesARetryThatFellDueDuringTheSleep) {
  auto reporter = startWithASendRefused();
  ASSERT_EQ(requestsTo("/tasks/lock-in/observations/"), 1u);

  sleepWatch->systemSleep(true);
  executor.runUntilIdle();
  // No timer runs in this hour, so the second request can only come from the wake.
  clocks.sleep(3600);
  sleepWatch->systemSleep(false);
  executor.runUntilIdle();
  EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), 2u);
}

TEST_F(LockInAppReporterTest, AWakeBeforeTheRetryIsDueWaitsOutTheRest) {
  auto reporter = startWithASendRefused();
  clocks.sleep(10);
  reporter->systemSleepChanged(false);
  executor.runUntilIdle();
  EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), 1u);
  // The back-off is 30 seconds: 10 asleep and 19 awake leave one to go, and the next second brings
  // the send.
  executor.advance(19);
  EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), 1u);
  executor.advance(1);
  EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), 2u);
}

TEST_F(LockInAppReporterTest, TheSameDeletionTimeClearsTheCredentialOnce) {
  auto reporter = start();
  reporter->coordinator()->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  reporter->accountDeletedAt(1'700'000'000);
  EXPECT_FALSE(reporter->coordinator()->vault().stored());
  // A fresh credential makes a second clearing visible: if the repeated time were acted on again,
  // token-b would be gone.
  reporter->coordinator()->adoptCredential("token-b", "device-1");
  reporter->accountDeletedAt(1'700'000'000);
  reporter->accountDeletedAt(std::nullopt);
  EXPECT_TRUE(reporter->coordinator()->vault().stored());
  EXPECT_EQ(count("credential cleared: account confirmed deleted"), 1u);
}

} // namespace
} // namespace qm
