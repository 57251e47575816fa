/*
 * Tests the stop arbiter by itself, then the tracker together with it, through a series of
 * simulated status polls. Time is a plain number that the tests move forward, so the six-second
 * hold is checked without waiting. The fixture's poll calls the tracker's two entry points in
 * order, and bodies drains what was delivered. Many tests therefore read as a timeline that begins
 * at 100.
 */
#include "app/notifications/AppTracker.h"
#include "app/notifications/HabitReminderPresenter.h"
#include "platform/fakes/FakeNotificationCenterClient.h"
#include "platform/fakes/FakeUserDefaults.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Session = BlockingStatus::AutoTrackSessionInfo;
using WebSession = BlockingStatus::WebAutoTrackSessionInfo;

// The stops fall due at 16, 18 and 19, six seconds after they were recorded at 10, 12 and 13.
TEST(StopToastArbiter, HoldsEachStopSixSecondsUnlessExplained) {
  StopToastArbiter arbiter;
  arbiter.recordStop({"a"}, 10);
  arbiter.recordStop({"b", "c"}, 12);
  arbiter.recordStop({"d"}, 13);
  EXPECT_EQ(arbiter.expire(15.9), 0u);
  arbiter.absorb({"c", "zzz"}); // meets the second stop: all of it goes
  // An id that no pending stop contains removes nothing, so the stops from 10 and 13 remain.
  arbiter.absorb({"zzz"});
  ASSERT_EQ(arbiter.pending.size(), 2u);
  EXPECT_EQ(arbiter.expire(16.0), 1u) << "due at exactly 6 s";
  EXPECT_EQ(arbiter.pending.front().sessionIds, std::set<std::string>{"d"});
  arbiter.clearPending();
  EXPECT_EQ(arbiter.expire(100), 0u);
}

TEST(StopToastArbiter, AcceptsOnlyUnderOneSignedInGeneration) {
  StopToastArbiter arbiter;
  arbiter.recordStop({"a"}, 0);
  // A refused stale poll leaves the state untouched: the pending stop and the baseline both
  // survive.
  EXPECT_FALSE(arbiter.accept(3, 4, false)) << "the generation moved while the poll was out";
  EXPECT_EQ(arbiter.pending.size(), 1u);
  EXPECT_TRUE(arbiter.baseline.has_value());

  EXPECT_TRUE(arbiter.accept(4, 4, false));
  EXPECT_EQ(arbiter.generation, 4);
  EXPECT_EQ(arbiter.pending.size(), 1u) << "the first generation recorded resets nothing";
  // Moving from generation 4 to 5 is a real change, so it clears the pending stop and the
  // baseline, yet the poll is still accepted.
  EXPECT_TRUE(arbiter.accept(5, 5, false));
  EXPECT_TRUE(arbiter.pending.empty());
  EXPECT_FALSE(arbiter.baseline.has_value());

  // Put back by hand so that the signed-out call has something to clear.
  arbiter.baseline.emplace();
  arbiter.recordStop({"b"}, 0);
  EXPECT_FALSE(arbiter.accept(5, 5, true));
  EXPECT_TRUE(arbiter.pending.empty());
  EXPECT_FALSE(arbiter.baseline.has_value());
  EXPECT_FALSE(arbiter.webBaseline.has_value());
  EXPECT_EQ(arbiter.generation, 5) << "a reset keeps the generation";
}

// A tracker wired to fake delivery and fake defaults. Only Safari has a display name, so other
// apps show their identifier.
struct TrackerFixture : ::testing::Test {
  std::shared_ptr<platform::FakeNotificationCenterClient> client =
      std::make_shared<platform::FakeNotificationCenterClient>();
  // The helper reads this through its lambda, so changing it moves the helper's time as well.
  double now = 100;
  std::shared_ptr<NotificationHelper> helper =
      NotificationHelper::make({client, [this] { return now; }, {}, {}});
  platform::FakeUserDefaults defaults;
  AppTracker tracker{helper, [](const std::string &id) -> std::optional<std::string> {
                       if (id == "com.apple.Safari") {
                         return "Safari";
                       }
                       return std::nullopt;
                     }};
  bool startOn = true;
  bool stopOn = true;

  void SetUp() override { HabitReminderPresenter::acceptSignIn(0, defaults); } // generation 1

  void poll(const std::vector<Session> &apps, const std::vector<WebSession> &web = {},
            double pollStart = -1) {
    // Used as both the poll's generation and the stored one, so polls made here are never stale;
    // the arbiter test above covers that case.
    const auto generation = HabitReminderPresenter::deliveryGeneration(defaults);
    tracker.notifyStarted({apps, web, startOn, stopOn, MacAppStrings::Locale::en, generation,
                           generation, HabitReminderPresenter::isSignedOut(defaults),
                           pollStart < 0 ? now : pollStart, now},
                          defaults);
    // Runs after notifyStarted so that a session listed again in this reply withdraws its stop
    // before due stops are taken.
    tracker.notifyStopped(MacAppStrings::Locale::en, defaults, now);
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto &r : client->added) {
      // Cuts the dash and the 36 characters of the UUID, 37 in all, leaving the kind of notice.
      out.push_back(r.identifier.substr(0, r.identifier.size() - 37) + ": " + r.body);
    }
    // Emptied so that the next call returns only what was posted since this one.
    client->added.clear();
    return out;
  }
};

// A new tracker starts with an empty baseline, not a missing one, so sessions already running are
// announced. Safari comes second because the order follows identifiers, not shown names.
TEST_F(TrackerFixture, FirstReplyAnnouncesRunningSessionsSortedAppsThenDomains) {
  poll({{"com.example.zed", "z1", {}}, {"com.apple.Safari", "s1", {}}, {"Zoom", "zm", {}}},
       {{"b.example", {}}, {"a.example", {}}});
  EXPECT_EQ(bodies(), (std::vector<std::string>{
                          "auto-track-start: Tracking: Zoom",
                          "auto-track-start: Tracking: Safari",
                          "auto-track-start: Tracking: com.example.zed",
                          "auto-track-start: Tracking: a.example",
                          "auto-track-start: Tracking: b.example",
                      }));
}

// Safari and Mail end together at 102 and the first Notes session at 104, so one notice is due at
// 108 and another at 110.
TEST_F(TrackerFixture, StopsWaitSixSecondsAndOneStopPerReply) {
  poll({{"com.apple.Safari", "s1", {}}, {"Mail", "m1", {}}, {"Notes", "n1", {}}});
  bodies();
  now += 2;
  poll({{"Notes", "n1", {}}}); // two end in one reply: one pending stop
  now += 2;
  poll({{"Notes", "n2", {}}}); // a new session id: a stop, no start
  now += 2;
  poll({{"Notes", "n2", {}}});
  EXPECT_TRUE(bodies().empty());
  now += 2; // 6 s after the first stop
  poll({{"Notes", "n2", {}}});
  EXPECT_EQ(bodies(), (std::vector<std::string>{"auto-track-stop: Tracked app closed"}));
  now += 2;
  poll({{"Notes", "n2", {}}});
  // Copied before bodies clears the list, so the title and sound can still be checked.
  const auto last = client->added;
  EXPECT_EQ(bodies(), (std::vector<std::string>{"auto-track-stop: Tracked app closed"}));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].title, "Auto-tracking stopped");
  EXPECT_EQ(last[0].soundName, "corvanta-reblock.aiff");
}

// A session missing from one reply and listed again is the same session:
// one start notice, and a stop notice only once it has really ended. A new
// session of the same site or app is announced.
TEST_F(TrackerFixture, ASessionBackAfterAMissingReplyIsAnnouncedOnce) {
  // Replies come two seconds apart. The gap at 102 is withdrawn at 104; the sessions then vanish
  // at 110, the stop is told at 116, and new session ids appear at 118.
  const std::vector<std::pair<std::vector<Session>, std::vector<WebSession>>> replies = {
      {{{"Mail", "m1", {}}}, {{"video.example", "w1"}}},
      {{}, {}},
      {{{"Mail", "m1", {}}}, {{"video.example", "w1"}}},
      {{{"Mail", "m1", {}}}, {{"video.example", "w1"}}},
      {{{"Mail", "m1", {}}}, {{"video.example", "w1"}}},
      {{}, {}},
      {{}, {}},
      {{}, {}},
      {{}, {}},
      {{{"Mail", "m2", {}}}, {{"video.example", "w2"}}},
  };
  for (const auto &[apps, web] : replies) {
    poll(apps, web);
    now += 2;
  }
  EXPECT_EQ(bodies(), (std::vector<std::string>{
                          "auto-track-start: Tracking: Mail",
                          "auto-track-start: Tracking: video.example",
                          "auto-track-stop: Tracked app closed",
                          "auto-track-start: Tracking: Mail",
                          "auto-track-start: Tracking: video.example",
                      }));
}

// After a silent baseline, the sessions it recorded are not announced when
// they come back either.
TEST_F(TrackerFixture, SessionsOfASilentBaselineAreNotAnnouncedWhenTheyComeBack) {
  HabitReminderPresenter::setSignedOut(true, defaults);
  // A poll while signed out drops the baselines, so the first one after signing in records without
  // a notice.
  poll({});
  HabitReminderPresenter::acceptSignIn(HabitReminderPresenter::logoutSequence(defaults), defaults);
  poll({{"Mail", "m1", {}}}, {{"video.example", "w1"}});
  now += 2;
  poll({}, {});
  now += 2;
  poll({{"Mail", "m1", {}}}, {{"video.example", "w1"}});
  // Well past the six seconds, so a stop wrongly left pending from 102 would show up here.
  now += 10;
  poll({{"Mail", "m1", {}}}, {{"video.example", "w1"}});
  EXPECT_TRUE(bodies().empty());
}

// With both switches off, Mail still leaves the app baseline and a.example stays in the web one.
// Once they are on, Mail is therefore new again while a.example stays quiet, and the stop missed
// meanwhile is not told late.
TEST_F(TrackerFixture, SwitchesStillMoveTheBaselines) {
  startOn = false;
  stopOn = false;
  poll({{"Mail", "m1", {}}}, {{"a.example", {}}});
  now += 2;
  poll({}, {{"a.example", {}}});
  now += 10;
  poll({}, {{"a.example", {}}});
  EXPECT_TRUE(bodies().empty());
  startOn = true;
  stopOn = true;
  poll({{"Mail", "m1", {}}}, {{"a.example", {}}, {"b.example", {}}});
  EXPECT_EQ(bodies(), (std::vector<std::string>{"auto-track-start: Tracking: Mail",
                                                "auto-track-start: Tracking: b.example"}));
}

TEST_F(TrackerFixture, ALateWebReplyLeavesTheWebBaselineAlone) {
  poll({}, {{"a.example", {}}}, 50);
  bodies();
  poll({}, {{"b.example", {}}}, 40); // started before the last applied poll
  EXPECT_TRUE(bodies().empty());
  // b.example is announced now, which shows that the ignored reply neither entered it in the
  // baseline nor marked it as told.
  poll({}, {{"b.example", {}}}, 60);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"auto-track-start: Tracking: b.example"}));
}

// Mail's stop from 102 would be due at 108, but the signed-out poll at 104 discards it. The poll
// at 114 only records Notes and Mail.
TEST_F(TrackerFixture, SignOutForgetsAndTheFirstReplyAfterSignInOnlyRecords) {
  poll({{"Mail", "m1", {}}});
  bodies();
  now += 2;
  poll({});
  HabitReminderPresenter::setSignedOut(true, defaults);
  now += 2;
  poll({{"Notes", "n1", {}}});
  HabitReminderPresenter::acceptSignIn(HabitReminderPresenter::logoutSequence(defaults), defaults);
  now += 10;
  poll({{"Notes", "n1", {}}, {"Mail", "m2", {}}});
  EXPECT_TRUE(bodies().empty()) << "no pending stop survives, no start after the reset";
  now += 2;
  // Maps is the only app new since the recorded reply. Notes has just gone, so its stop is still
  // being held and gives no notice yet.
  poll({{"Mail", "m2", {}}, {"Maps", "p1", {}}});
  EXPECT_EQ(bodies(), (std::vector<std::string>{"auto-track-start: Tracking: Maps"}));
}

} // namespace
} // namespace qm
