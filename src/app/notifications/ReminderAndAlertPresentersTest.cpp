/*
 * Checks that reminders and local alerts are shown once, and that sign-in state decides whether
 * they are shown at all. Fake user defaults hold the sign-in state, the delivery generation and
 * the lists of seen ids, so the gate and both presenters work on the same store. The first test
 * drives the gate alone; the others start signed in and pass entries with the generation their
 * poll belonged to.
 */
#include "app/notifications/HabitReminderPresenter.h"
#include "app/notifications/LocalAlertPresenter.h"
#include "platform/fakes/FakeUserDefaults.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using platform::DefaultsValue;
using Gate = HabitReminderPresenter;

PendingReminder reminder(std::int64_t id) {
  return {id, "task", PendingReminder::Kind::fire, "t", "Title " + std::to_string(id), "Body"};
}

PendingLocalAlert alert(std::int64_t id, double lifetime = 30,
                        std::optional<std::map<std::string, std::string>> open = std::nullopt) {
  return {id, "task-timer", "Timer", "Time is up", "task-timer", lifetime, std::move(open)};
}

// The key must already hold a list made up of integers; the result keeps the stored order, oldest
// first.
std::vector<std::int64_t> storedIds(const platform::FakeUserDefaults &defaults,
                                    const std::string &key) {
  std::vector<std::int64_t> ids;
  const auto values = defaults.value(key)->asArray().value();
  for (const auto &v : values) {
    ids.push_back(v.asInteger().value());
  }
  return ids;
}

TEST(SignInGate, SignOutAndSignInMoveTheGenerationAndGuardOverlaps) {
  platform::FakeUserDefaults defaults;
  EXPECT_TRUE(Gate::isSignedOut(defaults)) << "a fresh install counts as signed out";
  EXPECT_EQ(Gate::deliveryGeneration(defaults), 0);

  EXPECT_TRUE(Gate::acceptSignIn(0, defaults));
  EXPECT_FALSE(Gate::isSignedOut(defaults));
  // An accepted sign-in moves the generation from 0 to 1, so a delivery still carrying 0 is
  // refused below.
  EXPECT_EQ(Gate::deliveryGeneration(defaults), 1);
  EXPECT_TRUE(Gate::deliveryAllowed(1, defaults));
  EXPECT_FALSE(Gate::deliveryAllowed(0, defaults));

  // A token handed over, then a sign-out before the daemon accepts it.
  const auto sequence = Gate::logoutSequence(defaults);
  // The captured sequence is 0 and this sign-out raises it to 1, so the late acceptSignIn is stale
  // and refused. The generation goes from 1 to 2, but even a delivery carrying 2 is refused while
  // signed out.
  Gate::setSignedOut(true, defaults);
  EXPECT_EQ(Gate::deliveryGeneration(defaults), 2);
  EXPECT_EQ(Gate::logoutSequence(defaults), 1);
  EXPECT_FALSE(Gate::acceptSignIn(sequence, defaults));
  EXPECT_TRUE(Gate::isSignedOut(defaults));
  EXPECT_FALSE(Gate::deliveryAllowed(2, defaults));
}

// Member order matters: both presenters are given defaults, and alerts is also given reminders, so
// each is declared after what it needs. SetUp signs in, which is why the tests pass 1 as the
// current generation.
struct PresenterFixture : ::testing::Test {
  platform::FakeUserDefaults defaults;
  Gate reminders{defaults};
  LocalAlertPresenter alerts{defaults, reminders};
  void SetUp() override { Gate::acceptSignIn(0, defaults); } // generation 1
};

TEST_F(PresenterFixture, RemindersAreShownOnceAndKeepTheNewest200) {
  // Id 7 appears twice in one batch and counts once, so two notices come from three entries.
  auto shown = reminders.present({reminder(7), reminder(7), reminder(8)}, 1);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (Gate::Notification{"intraday-7", "Title 7", "Body", 1}));
  const auto writes = defaults.changes;
  EXPECT_TRUE(reminders.present({reminder(7)}, 1).empty());
  EXPECT_TRUE(reminders.present({}, 1).empty());
  EXPECT_EQ(defaults.changes, writes) << "nothing new, nothing written";

  std::vector<PendingReminder> many;
  for (std::int64_t id = 100; id < 300; ++id) {
    many.push_back(reminder(id));
  }
  // Ids 7 and 8 are already stored, so adding 100 to 299 makes 202; the two oldest are dropped and
  // 100 moves to the front.
  EXPECT_EQ(reminders.present(many, 1).size(), 200u);
  const auto ids = storedIds(defaults, Gate::seenEventIdsKey);
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), 100);
  EXPECT_EQ(reminders.present({reminder(7)}, 1).size(), 1u) << "pushed out, so shown again";
}

TEST_F(PresenterFixture, ClosedGateRecordsButShowsNothing) {
  // Polled before a sign-out: recorded as seen, never shown.
  Gate::setSignedOut(true, defaults);
  EXPECT_TRUE(reminders.present({reminder(1)}, 1).empty());
  EXPECT_TRUE(alerts.present({alert(1)}, 1, 0).empty());
  Gate::acceptSignIn(Gate::logoutSequence(defaults), defaults);
  const auto generation = Gate::deliveryGeneration(defaults);
  // The gate is open again and the generation is current, so the silence for id 1 can only come
  // from its having been recorded while signed out.
  EXPECT_TRUE(reminders.present({reminder(1)}, generation).empty());
  EXPECT_TRUE(alerts.present({alert(1)}, generation, 0).empty());
  // A reply whose poll went out under the old generation.
  EXPECT_TRUE(reminders.present({reminder(2)}, generation - 1).empty());
  // The stale reply above showed nothing but still recorded id 2, so it stays silent under the
  // current generation too.
  EXPECT_TRUE(reminders.present({reminder(2)}, generation).empty());
}

TEST_F(PresenterFixture, CorruptSeenListsReadAsEmptyAndAreReplaced) {
  // The 5 is a good integer, but the string beside it makes the whole list unreadable. Id 5
  // therefore counts as new, and the list written back holds 5 alone.
  defaults.values.insert_or_assign(
      Gate::seenEventIdsKey,
      DefaultsValue::array({DefaultsValue::integer(5), DefaultsValue::string("x")}));
  EXPECT_EQ(reminders.present({reminder(5)}, 1).size(), 1u);
  EXPECT_EQ(storedIds(defaults, Gate::seenEventIdsKey), (std::vector<std::int64_t>{5}));
}

TEST_F(PresenterFixture, AFailedSeenWriteStillShowsEachEntryOnce) {
  defaults.failWrites = true;
  // The defaults cannot take id 3, so the second call has to be silenced by what the presenter
  // keeps in memory.
  EXPECT_EQ(reminders.present({reminder(3)}, 1).size(), 1u) << "not lost";
  EXPECT_TRUE(reminders.present({reminder(3)}, 1).empty()) << "nor repeated every poll";
}

TEST_F(PresenterFixture, LocalAlertsCarryDeadlineSoundAndPayload) {
  // The three entries cover an absent payload, an empty one and a filled one. Absent leaves
  // userInfo empty, while an empty map still produces an "open" key.
  const auto shown =
      alerts.present({alert(11), alert(12, 5, std::map<std::string, std::string>{}),
                      alert(13, 5, std::map<std::string, std::string>{{"path", "/tasks/1"}})},
                     1, 500);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].identifier, "task-timer-11");
  EXPECT_EQ(shown[0].soundPrefix, "task-timer");
  // Poll time 500 plus the default lifetime of 30.
  EXPECT_EQ(shown[0].deadlineMono, 530);
  EXPECT_TRUE(shown[0].userInfo.empty());
  EXPECT_EQ(shown[1].userInfo.at("open"), (std::map<std::string, std::string>{}));
  EXPECT_EQ(shown[2].userInfo.at("open").at("path"), "/tasks/1");
  EXPECT_TRUE(alerts.present({alert(11)}, 1, 600).empty());
  EXPECT_EQ(storedIds(defaults, LocalAlertPresenter::seenAlertIdsKey),
            (std::vector<std::int64_t>{11, 12, 13}));
}

} // namespace
} // namespace qm
