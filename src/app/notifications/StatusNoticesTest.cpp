/*
 * Feeds scripted JSON replies through the decoder and StatusNotices::handle and compares the
 * requests that reach the fake centre with one-line summaries. One clock, `now`, serves the
 * executor, the helper and the poll times, so holds and lifetimes are tested in exact seconds
 * without real waiting. The notices object lives for a whole test: what one poll records, such as
 * running sessions and handled events, decides what the next poll posts. A test therefore reads as
 * a timeline of poll, takeAdded and wait.
 */
#include "app/notifications/StatusNotices.h"
#include "base/dispatch/ManualExecutor.h"
#include "platform/fakes/FakeNotificationCenterClient.h"
#include "platform/fakes/FakeUserDefaults.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Gate = HabitReminderPresenter;
using platform::NotificationAuthorizationStatus;

// Status replies as the daemon sends them, through the app's decoder, into
// the notice steps, ending as requests on a fake notification centre. The
// main thread is a manual queue, so a sign-out can land between building a
// notice and posting it.
struct StatusNoticesFixture : ::testing::Test {
  // Members are initialised in declaration order and the later ones use the earlier: `main` comes
  // from `executor`, `helper` takes `client`, and `notices` takes `helper` and the address of
  // `defaults`. Reordering them would hand over objects not yet built.
  double now = 0;
  dispatch::ManualExecutor executor{[this](double step) { now += step; }};
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::shared_ptr<platform::FakeNotificationCenterClient> client =
      std::make_shared<platform::FakeNotificationCenterClient>();
  platform::FakeUserDefaults defaults;
  std::shared_ptr<NotificationHelper> helper =
      NotificationHelper::make({client,
                                [this] { return now; },
                                [this](dispatch::Task task) { main->async(std::move(task)); },
                                {}});
  // Just one id has a display name here, which lets the tests see the fallbacks: a plain id such
  // as "Maps" is expected in the text as it stands, while "com.x.y" is expected as "this app".
  StatusNotices notices{{helper, &defaults, [] { return std::vector<std::string>{"en-US"}; },
                         [](const std::string &id) -> std::optional<std::string> {
                           if (id == "com.apple.Safari") {
                             return "Safari";
                           }
                           return std::nullopt;
                         }}};

  void SetUp() override { Gate::acceptSignIn(0, defaults); } // generation 1

  // One poll: the generation is read as it is sent, the reply is handled,
  // and the main thread runs unless told to wait.
  void poll(const std::string &members, bool runMain = true) {
    const auto generation = Gate::deliveryGeneration(defaults);
    // `members` is spliced in as raw JSON after two fixed members, with a comma only when there is
    // something to add. poll("") thus sends a valid reply that lists no sessions and no events,
    // which is how a test ends the running sessions.
    const auto reply = json::parse(R"({"should_block": true, "energy": 5)" +
                                   std::string(members.empty() ? "" : ", ") + members + "}");
    // A failed ASSERT returns from poll() only, and the test goes on; the message prints the
    // fragment so that the broken script can be found.
    ASSERT_TRUE(reply.has_value()) << members;
    notices.handle(BlockingStatus::decode(*reply), generation, now);
    // With `runMain` false the posts stay queued on `main`, and the test can change the sign-in
    // state before it runs the executor itself.
    if (runMain) {
      executor.runUntilIdle();
    }
  }
  void wait(double seconds) { executor.advance(seconds); }

  // "kind: title | body | sound", the unique suffix left out where it is a UUID.
  std::vector<std::string> takeAdded() {
    std::vector<std::string> lines;
    for (const auto &r : client->added) {
      std::string id = r.identifier;
      // A UUID has 36 characters, 37 with the hyphen before it. For "auto-track-start-" and a UUID
      // the size is 53, the hyphen sits at index 16, and the first 16 characters are kept. The
      // size test comes first because the unsigned subtraction would wrap on a shorter id.
      if (id.size() > 37 && id[id.size() - 37] == '-' && id.starts_with("auto-track")) {
        id = id.substr(0, id.size() - 37) + "-<uuid>";
      }
      lines.push_back(id + ": " + r.title + " | " + r.body + " | " +
                      r.soundName.value_or("default"));
    }
    // Emptying the list makes each call report just what was added since the previous one; some
    // tests call it merely to discard the start notices.
    client->added.clear();
    return lines;
  }
};

TEST_F(StatusNoticesFixture, ScriptedRepliesEndInRequestsInTheHandlersOrder) {
  // With a client that reads markup, the reminder's body must arrive escaped, so the "<b>" and "&"
  // below are expected as entities.
  client->readsMarkup = true;
  poll(R"("auto_track_sessions": [{"bundle_id": "com.apple.Safari", "session_id": "s1"}],
          "web_auto_track_sessions": [{"domain": "news.example"}],
          "pending_app_rejections": [{"event_id": "r1", "app": "com.apple.Safari",
                                      "reason": "daily_cap", "kind": "rejected_open"}],
          "pending_reminders": [{"event_id": 7, "task_id": "k", "kind": "fire", "title": "x",
                                 "notification_title": "Stretch", "body": "<b>Up</b> & move"}],
          "pending_local_alerts": [{"alert_id": 3, "kind": "calendar-reminder",
                                    "notification_title": "Standup", "body": "In 5 minutes",
                                    "sound_prefix": "calendar-reminder",
                                    "expires_in_seconds": 30, "open": {"path": "/cal"}}])");
  EXPECT_EQ(takeAdded(),
            (std::vector<std::string>{
                "auto-track-start-<uuid>: Auto-tracking started | Tracking: Safari | "
                "corvanta-signature.aiff",
                "auto-track-start-<uuid>: Auto-tracking started | Tracking: news.example | "
                "corvanta-signature.aiff",
                "app-rejected-r1: Safari is blocked | You've reached your daily metering limit. | "
                "corvanta-loss.aiff",
                "intraday-7: Stretch | &lt;b&gt;Up&lt;/b&gt; &amp; move | corvanta-signature.aiff",
                "calendar-reminder-3: Standup | In 5 minutes | corvanta-signature.aiff",
            }));

  // The same feeds served again: nothing twice.
  wait(2);
  // Safari's session and the refused open repeat their ids, which is what marks them as already
  // handled. The web domain is left out this time, and its absence must not produce a notice
  // either.
  poll(R"("auto_track_sessions": [{"bundle_id": "com.apple.Safari", "session_id": "s1"}],
          "pending_app_rejections": [{"event_id": "r1", "app": "com.apple.Safari",
                                      "reason": "daily_cap", "kind": "rejected_open"}])");
  EXPECT_TRUE(takeAdded().empty());
}

TEST_F(StatusNoticesFixture, AResumeSeenBeforeItsTitleStillReplacesTheStopNotice) {
  poll(R"("auto_track_sessions": [{"bundle_id": "com.apple.Safari", "session_id": "s1"}],
          "active_task_title": "Write report")");
  takeAdded();
  // The session has ended and the resume is served, but the title lags.
  wait(2);
  // The resume names s1 as the session it closes, but its task title differs from the active one,
  // so nothing may be posted yet. The event must not count as used up here, since the poll at t =
  // 4 has to post it.
  poll(R"("active_task_title": "Browse",
          "pending_task_resumes": [{"event_id": "t1", "task_id": "k1",
                                    "task_title": "Write report", "closing_session_id": "s1"}])");
  EXPECT_TRUE(takeAdded().empty());
  wait(2);
  poll(R"("active_task_title": "Write report",
          "pending_task_resumes": [{"event_id": "t1", "task_id": "k1",
                                    "task_title": "Write report", "closing_session_id": "s1"}])");
  EXPECT_EQ(takeAdded(), (std::vector<std::string>{
                             "task-resumed-t1: Back to Write report | Metering has ended. Your "
                             "task has resumed. | corvanta-gain.aiff"}));
  // These polls run at t = 6, 8, 10 and 12. The stop seen at t = 2 would fall due at t = 8, so the
  // loop goes well past the moment when a stop left pending would show.
  for (int i = 0; i < 4; ++i) {
    wait(2);
    poll(R"("active_task_title": "Write report")");
  }
  EXPECT_TRUE(takeAdded().empty()) << "no \"Tracked app closed\" after the resume";
}

TEST_F(StatusNoticesFixture, StopsAreHeldSixSecondsAndOnlyDepletionsOfTheirSessionsReplaceThem) {
  poll(R"("auto_track_sessions": [{"bundle_id": "Mail", "session_id": "m1"},
                                   {"bundle_id": "Maps", "session_id": "p1"}])");
  takeAdded();
  wait(2); // t = 2: Mail ends
  poll(R"("auto_track_sessions": [{"bundle_id": "Maps", "session_id": "p1"}])");
  wait(2); // t = 4: Maps ends; its depletion names it
  // The depletion lists p1 alone, so it takes the place of Maps' stop and leaves Mail's waiting.
  // Both targets are named in one body.
  poll(R"("pending_depletions": [{"event_id": "d1", "closing_session_ids": ["p1"],
            "targets": [{"target": "Maps", "kind": "app"}, {"target": "com.x.y", "kind": "app"}]}])");
  EXPECT_EQ(takeAdded(), (std::vector<std::string>{
                             "no-lp-d1: Out of coins | Maps and this app are closed until you earn "
                             "more coins. | corvanta-loss.aiff"}));
  wait(2); // t = 6: Mail's stop has waited 4 s
  poll("");
  EXPECT_TRUE(takeAdded().empty());
  // The hold is inclusive: 8 - 2 = 6 is already enough, while the poll at t = 6 had reached only
  // 4.
  wait(2); // t = 8: exactly 6 s
  poll("");
  EXPECT_EQ(takeAdded(),
            (std::vector<std::string>{"auto-track-stop-<uuid>: Auto-tracking stopped | Tracked app "
                                      "closed | corvanta-reblock.aiff"}));
}

TEST_F(StatusNoticesFixture, GenerationsDropNoticesBuiltBeforeASignInOrSignOut) {
  // Built, then the user signs out before the main thread posts it.
  poll(R"("pending_app_rejections": [{"event_id": "r1", "app": "Mail", "reason": "situation",
                                      "kind": "rejected_open"}])",
       false);
  // The notice was built under the earlier generation and is still queued; it has to be checked
  // again when it is posted, not just when it is built.
  Gate::setSignedOut(true, defaults);
  executor.runUntilIdle();
  EXPECT_TRUE(takeAdded().empty());

  // A reply to a poll sent before the sign-in: its feeds are used up, unseen.
  const auto before = Gate::deliveryGeneration(defaults);
  Gate::acceptSignIn(Gate::logoutSequence(defaults), defaults);
  const auto reply = json::parse(R"({"should_block": false, "energy": 1,
      "pending_reminders": [{"event_id": 9, "task_id": "k", "kind": "overdue", "title": "x",
                             "notification_title": "Late", "body": "Overdue"}]})");
  // handle() is called directly because poll() would read the generation afresh, and this case
  // needs the one read before the sign-in.
  notices.handle(BlockingStatus::decode(*reply), before, now);
  executor.runUntilIdle();
  EXPECT_TRUE(takeAdded().empty());

  // A new event id is needed, as 9 is already used up. That this one is posted shows the sign-in
  // itself does not silence later replies.
  poll(R"("pending_reminders": [{"event_id": 10, "task_id": "k", "kind": "overdue", "title": "x",
                                 "notification_title": "Late", "body": "Overdue"}])");
  EXPECT_EQ(takeAdded(),
            (std::vector<std::string>{"intraday-10: Late | Overdue | corvanta-signature.aiff"}));
}

TEST_F(StatusNoticesFixture, UndeterminedPermissionHoldsTheNewestEightForUpTo120Seconds) {
  client->status = NotificationAuthorizationStatus::notDetermined;
  // Builds a "pending_reminders" member for the ids `from` to `to`, both included, so that the
  // identifiers "intraday-<id>" show which posts were kept.
  const auto reminders = [](int from, int to) {
    std::string list;
    for (int id = from; id <= to; ++id) {
      list +=
          (list.empty() ? "" : ",") +
          (R"({"event_id": )" + std::to_string(id) +
           R"(, "task_id": "k", "kind": "fire", "title": "x", "notification_title": "R", "body": "b"})");
    }
    return R"("pending_reminders": [)" + list + "]";
  };
  poll(reminders(1, 4)); // t = 0
  wait(30);
  // Four reminders from t = 0, four from now and one alert make nine. The limit of eight pushes
  // out intraday-1, which leaves intraday-2 at the front.
  poll(reminders(5, 8) + R"(, "pending_local_alerts": [{"alert_id": 1, "kind": "task-timer",
          "notification_title": "Timer", "body": "Done", "sound_prefix": "task-timer",
          "expires_in_seconds": 40}])"); // t = 30: nine held, the oldest goes
  ASSERT_EQ(helper->pendingPosts().size(), 8u);
  EXPECT_EQ(helper->pendingPosts().front().request.identifier, "intraday-2");
  // Holding posts does not ask the user for permission; the request comes from the
  // requestAuthorization call below.
  EXPECT_TRUE(client->authorizationRequests.empty());

  wait(50); // t = 80: the page asks; the user answers at t = 125
  helper->requestAuthorization([](NotificationAuthorizationStatus) {});
  wait(45);
  // At t = 125 the reminders 5 to 8 are 95 s old and still within the 120 s, so they go out in the
  // order in which they were held.
  client->answerAuthorization(NotificationAuthorizationStatus::authorized);
  // Those from t = 0 are 125 s old; the alert's 40 s lifetime ran out at t = 70.
  EXPECT_EQ(takeAdded(), (std::vector<std::string>{
                             "intraday-5: R | b | corvanta-signature.aiff",
                             "intraday-6: R | b | corvanta-signature.aiff",
                             "intraday-7: R | b | corvanta-signature.aiff",
                             "intraday-8: R | b | corvanta-signature.aiff",
                         }));
}

} // namespace
} // namespace qm
