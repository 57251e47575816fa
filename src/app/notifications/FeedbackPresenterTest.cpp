/*
 * Checks the notice texts as pure functions first, then drives a presenter over fake defaults
 * through repeated polls. The fixture signs in before each of its tests, which makes 1 the current
 * generation, so calls passing 1 find the gate open until a test changes the sign-in state.
 * Several tests call the presenter more than once on purpose, since what matters is what the
 * earlier call left in the seen store or in the waiting list. Time is passed in as a plain number,
 * so no test has to sleep.
 */
#include "app/notifications/FeedbackPresenter.h"
#include "platform/fakes/FakeUserDefaults.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using MacAppStrings::Locale;
using Reason = AppRejectionReason;

// Knows two bundle identifiers and returns nullopt for the rest, which lets the tests reach the
// fallback in readableName.
std::optional<std::string> knownApps(const std::string &id) {
  if (id == "com.apple.Safari") {
    return "Safari";
  }
  if (id == "org.mozilla.firefox") {
    return "Firefox";
  }
  return std::nullopt;
}

// The defaults describe a refused open for a situation reason, the case that leads to a notice;
// tests override them where reason or kind matters.
PendingAppRejection
rejection(std::string id, std::string app, Reason reason = Reason::situation,
          PendingAppRejection::Kind kind = PendingAppRejection::Kind::rejectedOpen) {
  return {std::move(id), std::move(app), reason, kind};
}

PendingDepletion depletion(std::string id, std::vector<PendingDepletion::Target> targets,
                           std::set<std::string> closing = {}) {
  return {std::move(id), std::move(targets), std::move(closing)};
}

// The task id is fixed because the presenter matches a resume by its title, not by this id.
PendingTaskResume resume(std::string id, std::string title,
                         std::optional<std::string> closing = "s1") {
  return {std::move(id), "task-1", std::move(title), std::move(closing)};
}

PendingDepletion::Target app(std::string id) {
  return {std::move(id), PendingDepletion::Target::Kind::app};
}
PendingDepletion::Target site(std::string domain) {
  return {std::move(domain), PendingDepletion::Target::Kind::website};
}

// The defaults are declared before the presenter because members are built in order and the
// presenter is constructed from them.
struct FeedbackFixture : ::testing::Test {
  platform::FakeUserDefaults defaults;
  FeedbackPresenter presenter{defaults, HabitReminderPresenter(defaults), knownApps};
  // With nothing stored, the user counts as signed out and the logout sequence reads as 0. Passing
  // 0 is therefore accepted, and the gate can open.
  void SetUp() override { HabitReminderPresenter::acceptSignIn(0, defaults); } // generation 1
};

TEST(FeedbackTexts, RejectionTitlesAndReasonLines) {
  struct Case {
    std::optional<std::string> app;
    Reason reason;
    std::string title;
    std::string body;
  };
  // Covers a named app, a missing name and an empty one, which must read like a missing one. The
  // unconfirmed authorization changes the title as well as the body.
  const Case cases[] = {
      {"Safari", Reason::alwaysBlocked, "Safari is blocked",
       "This app is fully blocked right now."},
      {std::nullopt, Reason::dailyCap, "This app is blocked",
       "You've reached your daily metering limit."},
      {"", Reason::activeTask, "This app is blocked", "Your current task blocks this app."},
      {"Safari", Reason::authorizationUnconfirmed, "Safari couldn't open",
       "Corvanta couldn't confirm permission to start metering."},
      {std::nullopt, Reason::authorizationUnconfirmed, "This app couldn't open",
       "Corvanta couldn't confirm permission to start metering."},
      {"Safari", Reason::unspecified, "Safari is blocked",
       "Blocking is active for this app right now."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FeedbackPresenter::rejectionText(c.app, c.reason, Locale::en),
              std::make_pair(c.title, c.body));
  }
}

TEST(FeedbackTexts, DepletionBodiesPutReadableNamesFirst) {
  using Names = std::vector<std::optional<std::string>>;
  struct Case {
    Names names;
    std::string body;
  };
  // The cases cover one, two and more targets, with and without readable names. In the second one
  // the unnamed target comes first in the input but last in the sentence.
  const Case cases[] = {
      {{"Safari", "Firefox"}, "Safari and Firefox are closed until you earn more coins."},
      {{std::nullopt, "example.com"},
       "example.com and this app are closed until you earn more coins."},
      {{std::nullopt, std::nullopt, std::nullopt}, "3 apps are closed until you earn more coins."},
      {{std::nullopt}, "This app is closed until you earn more coins."},
      {{""}, "This app is closed until you earn more coins."},
      {{"Safari"}, "Safari is closed until you earn more coins."},
      {{std::nullopt, "Safari", std::nullopt, std::nullopt},
       "Safari and 3 more are closed until you earn more coins."},
  };
  for (const auto &c : cases) {
    const auto [title, body] = FeedbackPresenter::depletionText(c.names, Locale::en);
    EXPECT_EQ(title, "Out of coins");
    EXPECT_EQ(body, c.body);
  }
  // The wording for an unnamed app is looked up in the same locale as the sentence, so no English
  // filler ends up in the Spanish text.
  EXPECT_EQ(FeedbackPresenter::depletionText({"Safari", std::nullopt}, Locale::es).second,
            "Se cerraron Safari y esta app hasta que ganes más monedas.");
}

TEST_F(FeedbackFixture, RejectionsAreShownOnceAndOnlyForRefusedOpens) {
  // Each entry takes a different path: a name from the lookup, a dotted identifier without a name,
  // an identifier without a dot that serves as its own name, and a kind that gives no notice.
  const std::vector<PendingAppRejection> feed = {
      rejection("r1", "com.apple.Safari"),
      rejection("r2", "com.example.unknown"),
      rejection("r3", "Terminal"),
      rejection("r4", "com.apple.Safari", Reason::coinsDepleted,
                PendingAppRejection::Kind::sessionEnded),
  };
  const auto notices = presenter.appRejectionNotifications(feed, 1, true, Locale::en);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].identifier, "app-rejected-r1");
  EXPECT_EQ(notices[0].title, "Safari is blocked");
  EXPECT_EQ(notices[1].title, "This app is blocked");
  EXPECT_EQ(notices[2].title, "Terminal is blocked");
  // The daemon can serve the same entry in several replies, so the unchanged feed is passed again
  // and must stay silent.
  for (int poll = 0; poll < 4; ++poll) {
    EXPECT_TRUE(presenter.appRejectionNotifications(feed, 1, true, Locale::en).empty());
  }
  // r4 gave no notice but is stored too, because ids are recorded before the kind is looked at.
  EXPECT_EQ(defaults.stringArrayValue(FeedbackPresenter::seenEventIdsKey),
            (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
}

// Closes the gate in three ways, one per feed: switch off, wrong generation, signed out. It then
// opens the gate again and expects the same entries to stay silent.
TEST_F(FeedbackFixture, SwitchOffOrClosedGateMarksSeenAndNeverShowsLater) {
  EXPECT_TRUE(
      presenter.appRejectionNotifications({rejection("r1", "Mail")}, 1, false, Locale::en).empty());
  EXPECT_TRUE(
      presenter
          .depletionNotifications({depletion("d1", {app("com.apple.Safari")})}, 2, true, Locale::en)
          .empty())
      << "a poll sent under another generation";
  // Signing out moves the generation from 1 to 2 and the logout sequence from 0 to 1. The next
  // call passes 2, so the generation matches and it is the signed-out state alone that closes the
  // gate.
  HabitReminderPresenter::setSignedOut(true, defaults);
  EXPECT_TRUE(presenter
                  .taskResumeNotifications({resume("t1", "Write")}, 2, true, Locale::en,
                                           {false, "Write", 0})
                  .empty());
  // The sequence is now 1, so 1 has to be passed for the sign-in to be accepted. It moves the
  // generation on to 3, which is read back rather than written out.
  HabitReminderPresenter::acceptSignIn(1, defaults);
  const auto generation = HabitReminderPresenter::deliveryGeneration(defaults);
  EXPECT_TRUE(
      presenter.appRejectionNotifications({rejection("r1", "Mail")}, generation, true, Locale::en)
          .empty());
  EXPECT_TRUE(presenter
                  .depletionNotifications({depletion("d1", {app("com.apple.Safari")})}, generation,
                                          true, Locale::en)
                  .empty());
  EXPECT_TRUE(presenter
                  .taskResumeNotifications({resume("t1", "Write")}, generation, true, Locale::en,
                                           {false, "Write", 0})
                  .empty());
}

TEST_F(FeedbackFixture, DepletionsNameTheirTargetsAndCarryTheirSessions) {
  const auto notices = presenter.depletionNotifications(
      {depletion("d1", {app("com.apple.Safari"), site("news.example")}, {"s1", "s2"})}, 1, true,
      Locale::en);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].identifier, "no-lp-d1");
  // The app goes through the name lookup while the site keeps its dotted domain.
  EXPECT_EQ(notices[0].body, "Safari and news.example are closed until you earn more coins.");
  EXPECT_EQ(notices[0].closingSessionIds, (std::set<std::string>{"s1", "s2"}));
  EXPECT_EQ(notices[0].generation, 1);
}

TEST_F(FeedbackFixture, TheSeenStoreKeepsTheNewest200AcrossFeeds) {
  std::vector<std::string> old;
  // Starts one below the limit of 200. Adding a and b makes 201 and pushes out old0, then c pushes
  // out old1, which leaves old2 at the front.
  for (int i = 0; i < 199; ++i) {
    old.push_back("old" + std::to_string(i));
  }
  (void)defaults.set(FeedbackPresenter::seenEventIdsKey, platform::DefaultsValue::stringArray(old));
  presenter.appRejectionNotifications({rejection("a", "Mail"), rejection("b", "Mail")}, 1, true,
                                      Locale::en);
  // Uses a different feed from the call before, to show that both write to one list under one
  // limit.
  presenter.depletionNotifications({depletion("c", {site("x.example")})}, 1, true, Locale::en);
  const auto stored = defaults.stringArrayValue(FeedbackPresenter::seenEventIdsKey).value();
  ASSERT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored.front(), "old2");
  EXPECT_EQ(stored.back(), "c");
}

// Polls at 10, 12 and 14 seconds, well inside the 120 second window. The first two are unconfirmed
// for different reasons, and the third confirms the entry and shows it.
TEST_F(FeedbackFixture, ATaskResumeWaitsForItsStatusToCatchUp) {
  const std::vector<PendingTaskResume> feed = {resume("t1", "Write report")};
  // The reply still lists the app session, then shows the old task title.
  EXPECT_TRUE(
      presenter.taskResumeNotifications(feed, 1, true, Locale::en, {true, "Write report", 10})
          .empty());
  EXPECT_TRUE(
      presenter.taskResumeNotifications(feed, 1, true, Locale::en, {false, "Other", 12}).empty());
  // The key is still absent, so a waiting entry has not been recorded as seen.
  EXPECT_EQ(defaults.value(FeedbackPresenter::seenEventIdsKey), std::nullopt);
  const auto notices =
      presenter.taskResumeNotifications(feed, 1, true, Locale::en, {false, "Write report", 14});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].identifier, "task-resumed-t1");
  EXPECT_EQ(notices[0].title, "Back to Write report");
  EXPECT_EQ(notices[0].body, "Metering has ended. Your task has resumed.");
  EXPECT_EQ(notices[0].closingSessionId, "s1");
  // Once shown, the entry is recorded, so the same confirming status does not show it again.
  EXPECT_TRUE(
      presenter.taskResumeNotifications(feed, 1, true, Locale::en, {false, "Write report", 16})
          .empty());
}

TEST_F(FeedbackFixture, AnUnconfirmedTaskResumeIsDroppedAfterItsServingWindow) {
  const std::vector<PendingTaskResume> feed = {resume("t1", "Write")};
  EXPECT_TRUE(
      presenter.taskResumeNotifications(feed, 1, true, Locale::en, {false, "Other", 0}).empty());
  // The first sighting was at 0, and 120 - 0 is no longer below 120, so the entry is given up
  // exactly at the limit: recorded, but without a notice.
  EXPECT_TRUE(
      presenter.taskResumeNotifications(feed, 1, true, Locale::en, {false, "Other", 120}).empty());
  EXPECT_EQ(defaults.stringArrayValue(FeedbackPresenter::seenEventIdsKey),
            (std::vector<std::string>{"t1"}));
  // The status would confirm the entry now, but its id is already in the store.
  EXPECT_TRUE(
      presenter.taskResumeNotifications(feed, 1, true, Locale::en, {false, "Write", 122}).empty());
}

} // namespace
} // namespace qm
