/*
 * Checks how DaemonHealth turns poll results, launch checks, the install grace and background-item
 * readings into one state. The table test sets the fields directly and asks state() at a chosen
 * time. The other two go through the record functions, so they also cover what happens when
 * results arrive out of order. Times are plain numbers passed in, so nothing here waits on a
 * clock.
 */
#include "app/health/DaemonHealth.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Kind = DaemonHealth::State::Kind;
using Check = DaemonHealth::LaunchCheck;
using Failure = DaemonHealth::PollFailure;

// The rows sit on the limits. A grace begun at 80.1 is 19.9 s old at 100 and still holds, while
// one begun at 80 is exactly 20 s old and has ended. Freshness is the other way round: a success
// exactly 6.0 s old still counts.
TEST(DaemonHealthTest, StateFollowsTheLastEventTheLaunchCheckAndTheGrace) {
  struct Case {
    const char *name;
    std::optional<Check> check;
    std::optional<DaemonHealth::LastEvent> event;
    std::optional<double> graceStartedAt;
    bool awaitsApproval;
    double now;
    Kind kind;
  };
  const DaemonHealth::Success goodAt100{100, "1.1.0"};
  // Failure alone is the alias for the PollFailure enum, so the event struct needs its qualified
  // name.
  const DaemonHealth::Failure refusedAt100{Failure::notListening, true, 100};
  const Case cases[] = {
      {"nothing known", {}, {}, {}, false, 100, Kind::checking},
      {"loaded", Check::loaded, {}, {}, false, 100, Kind::checking},
      {"not installed", Check::notInstalled, {}, {}, false, 100, Kind::notInstalled},
      {"not running", Check::notRunning, {}, {}, false, 100, Kind::notRunning},
      {"waits for approval", Check::notRunning, {}, {}, true, 100, Kind::turnedOffInSettings},
      {"grace 19.9 s ago", Check::notInstalled, {}, 80.1, false, 100, Kind::starting},
      {"grace exactly 20 s ago", Check::notInstalled, {}, 80, false, 100, Kind::notInstalled},
      {"failure in grace", {}, refusedAt100, 95, false, 100, Kind::starting},
      {"bad reply",
       {},
       DaemonHealth::Failure{Failure::badReply, true, 100},
       {},
       false,
       100,
       Kind::unreachable},
      {"not listening, no program",
       {},
       DaemonHealth::Failure{Failure::notListening, false, 100},
       {},
       true,
       100,
       Kind::notInstalled},
      {"not listening, approval", {}, refusedAt100, {}, true, 100, Kind::turnedOffInSettings},
      {"not listening", {}, refusedAt100, {}, false, 100, Kind::notRunning},
      {"success 6.0 s old", {}, goodAt100, {}, false, 106, Kind::running},
      {"success 6.01 s old", {}, goodAt100, {}, false, 106.01, Kind::checking},
      {"success from before the grace", {}, goodAt100, 101, false, 102, Kind::starting},
      {"success after the grace began", {}, goodAt100, 99, false, 101, Kind::running},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHealth health;
    health.launchCheck = c.check;
    health.lastEvent = c.event;
    health.graceStartedAt = c.graceStartedAt;
    health.backgroundItemRequiresApproval = c.awaitsApproval;
    EXPECT_EQ(health.state(c.now).kind, c.kind);
  }
}

TEST(DaemonHealthTest, RunningCarriesTheVersionAndTheUpgradeDecision) {
  DaemonHealth health;
  health.recordPollSuccess("1.0.9", 10);
  const auto running = health.state(12);
  EXPECT_EQ(running.kind, Kind::running);
  EXPECT_EQ(running.version, "1.0.9");
  // bundledVersion keeps its default here, so the expected decision is worked out from the same
  // version written as a literal.
  EXPECT_EQ(running.upgrade, DaemonUpgradePolicy::decide("1.1.0", "1.0.9"));
  // A daemon that reports no version still counts as running, and is treated as due for an
  // upgrade.
  health.recordPollSuccess(std::nullopt, 12);
  EXPECT_EQ(health.state(12).upgrade->kind, DaemonUpgradePolicy::Decision::Kind::upgrade);
  EXPECT_EQ(health.state(12).version, std::nullopt);
}

TEST(DaemonHealthTest, OutOfOrderPollsAndBackgroundItemReadings) {
  DaemonHealth health;
  // A success whose request started before a recorded failure is dropped.
  EXPECT_TRUE(health.recordPollFailure(Failure::notListening, true, 50));
  health.recordPollSuccess("1.1.0", 49);
  EXPECT_EQ(health.state(50).kind, Kind::notRunning);
  // Though dropped as an event, the success still moves this mark to 49, and background-item
  // readings are measured against it.
  EXPECT_EQ(health.latestSuccessRequestStartedAt, 49);

  // A reading started before the latest success is ignored; a later one counts.
  health.recordBackgroundItemReading(48, true);
  EXPECT_FALSE(health.backgroundItemRequiresApproval);
  health.recordBackgroundItemReading(51, true);
  // The last event is still the failure at 50 with the program in place, so the flag alone turns
  // notRunning into turnedOffInSettings.
  EXPECT_EQ(health.state(51).kind, Kind::turnedOffInSettings);
  // A success started before that reading leaves the flag; one after clears it.
  health.recordPollSuccess("1.1.0", 50.5);
  // 50.5 is later than the failure at 50 but earlier than the reading at 51.
  EXPECT_TRUE(health.backgroundItemRequiresApproval);
  health.recordPollSuccess("1.1.0", 52);
  EXPECT_FALSE(health.backgroundItemRequiresApproval);

  // Failures classified by the client's error; only a missing listener with
  // the program in place asks for a background-item reading.
  EXPECT_EQ(DaemonHealth::classify(DaemonError::sendFailed()), Failure::notListening);
  EXPECT_EQ(DaemonHealth::classify(DaemonError::rejected("x")), Failure::badReply);
  EXPECT_EQ(DaemonHealth::classify(DaemonError::unreadableReply("cut")), Failure::badReply);
  EXPECT_FALSE(health.recordPollFailure(Failure::badReply, true, 60));
  EXPECT_FALSE(health.recordPollFailure(Failure::notListening, false, 61));
  // Kind and program would ask for a reading, but a start at 10 lies before the event at 61.
  EXPECT_FALSE(health.recordPollFailure(Failure::notListening, true, 10)); // out of order
  EXPECT_TRUE(health.recordLaunchCheck(Check::notRunning));
  EXPECT_FALSE(health.recordLaunchCheck(Check::loaded));
}

} // namespace
} // namespace qm
