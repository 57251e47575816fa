/*
 * Drives the helper through a fake notification centre and a hand-set clock, covering immediate
 * posts, the held queue, permission requests and the final text. It also checks the sound lookup,
 * the page script and the settings commands. The fixture leaves runOnMain empty, so deliverLater
 * delivers before it returns and a test can look at the client straight away. Tests change the
 * client's status and the clock between steps, then read the added requests to see what got
 * through.
 */
#include "app/notifications/NotificationHelper.h"
#include "app/notifications/NotificationSoundGesture.h"
#include "platform/fakes/FakeNotificationCenterClient.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using platform::NotificationAuthorizationStatus;
using platform::NotificationRequest;
using Status = NotificationAuthorizationStatus;

NotificationRequest request(const std::string &id, const std::string &title = "t",
                            const std::string &body = "b") {
  NotificationRequest r;
  r.identifier = id;
  r.title = title;
  r.body = body;
  return r;
}

// A kind counts when the identifier ends there or goes on with a hyphen: "app-rejected" and
// "no-lp-1" find a sound, "no-lpx" does not. "auto-track" is merely the start of two known kinds
// and gives nothing.
TEST(NotificationSoundGesture, KindPrefixChoosesTheSound) {
  using enum NotificationSoundGesture;
  const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  struct Case {
    std::string identifier;
    std::optional<NotificationSoundGesture> expected;
  };
  const Case cases[] = {
      {"low-lp-" + uuid, loss},
      {"high-lp-" + uuid, gain},
      {"auto-track-stop-" + uuid, reblock},
      {"auto-track-start-" + uuid, signature},
      {"task-resumed-ev42", gain},
      {"calendar-reminder-17", signature},
      {"intraday-9", signature},
      {"app-rejected", loss},
      {"auto-track", std::nullopt},
      {"no-lpx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(NotificationSoundGestures::forKey(c.identifier), c.expected) << c.identifier;
  }
  EXPECT_EQ(NotificationSoundGestures::soundNameForKey("no-lp-1"), "corvanta-loss.aiff");
  EXPECT_EQ(NotificationSoundGestures::soundNameForKey("unknown-1"), std::nullopt);
  EXPECT_EQ(NotificationSoundGestures::fromRawValue("reblock"), reblock);
  EXPECT_EQ(NotificationSoundGestures::fromRawValue("Gain"), std::nullopt);
}

// Members are initialized in the order they stand, and make() is handed client, so client has to
// come before helper. The clock callback reads now through this, so raising now ages the posts
// already held.
struct HelperFixture : ::testing::Test {
  std::shared_ptr<platform::FakeNotificationCenterClient> client =
      std::make_shared<platform::FakeNotificationCenterClient>();
  double now = 1000;
  std::vector<std::string> logLines;
  std::shared_ptr<NotificationHelper> helper =
      NotificationHelper::make({client,
                                [this] { return now; },
                                {},
                                [this](std::string_view l) { logLines.emplace_back(l); }});

  void deliver(const std::string &id, bool still = true, NotificationHelper::TextAtPost text = {}) {
    helper->deliver(
        request(id), now, [still] { return still; }, std::move(text));
  }
  std::vector<std::string> addedIds() const {
    std::vector<std::string> ids;
    for (const auto &request : client->added) {
      ids.push_back(request.identifier);
    }
    return ids;
  }
};

// "b" is fresh but its check says no. "c" is 121 s old and dropped, while "d" at exactly 120 s is
// still within the limit.
TEST_F(HelperFixture, AuthorizedPostsAtOnceUnlessStaleOrUnwanted) {
  deliver("a");
  deliver("b", false);
  helper->deliver(request("c"), now - 121, [] { return true; });
  helper->deliver(request("d"), now - 120, [] { return true; });
  EXPECT_EQ(addedIds(), (std::vector<std::string>{"a", "d"}));

  // A failed add shows up in the log; deliver itself returns normally.
  client->addError = "no server";
  deliver("e");
  EXPECT_EQ(logLines, (std::vector<std::string>{"[NotificationHelper] add failed: no server"}));
}

TEST_F(HelperFixture, UndeterminedHoldsTheNewestEightUntilPermissionIsGranted) {
  client->status = Status::notDetermined;
  // Nine posts meet a limit of eight, so "p1" is pushed out and "p2" becomes the oldest.
  for (int i = 1; i <= 9; ++i) {
    deliver("p" + std::to_string(i));
  }
  EXPECT_TRUE(client->added.empty());
  ASSERT_EQ(helper->pendingPosts().size(), 8u);
  EXPECT_EQ(helper->pendingPosts().front().request.identifier, "p2");
  EXPECT_TRUE(client->authorizationRequests.empty()) << "a post never asks for permission";

  // Two page requests share one system request and hear the same answer.
  std::vector<Status> answers;
  helper->requestAuthorization([&](Status s) { answers.push_back(s); });
  helper->requestAuthorization([&](Status s) { answers.push_back(s); });
  ASSERT_EQ(client->authorizationRequests.size(), 1u);
  EXPECT_EQ(helper->authorizationAwaiters(), 2u);
  deliver("p10"); // joins the queue while the request runs
  EXPECT_EQ(helper->pendingPosts().size(), 8u);

  now += 1;
  client->answerAuthorization(Status::authorized);
  EXPECT_EQ(answers, (std::vector<Status>{Status::authorized, Status::authorized}));
  // The late "p10" pushed out "p2", which leaves "p3" to "p10" in the order they came. One second
  // has passed, so none is too old.
  EXPECT_EQ(addedIds(),
            (std::vector<std::string>{"p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"}));
  EXPECT_FALSE(helper->authorizationRequestInFlight());
  EXPECT_TRUE(helper->pendingPosts().empty());
}

// Four posts are held and each meets a different end: "old" is too old, "gone" is no longer
// wanted, "untitled" gets no late text, and "retitled" goes out with its new title and body. The
// last three to be queued are 61 s old at the flush, so age does not decide for them.
TEST_F(HelperFixture, HeldPostsAreCheckedAgainWhenTheQueueIsFlushed) {
  client->status = Status::notDetermined;
  deliver("old");
  now += 60;
  bool stillWanted = true;
  // stillWanted is captured by reference, so setting it to false later changes the answer given at
  // the flush.
  helper->deliver(request("gone"), now, [&] { return stillWanted; });
  deliver("retitled", true, [] { return std::pair<std::string, std::string>("T2", "B2"); });
  deliver("untitled", true, [] { return std::nullopt; });
  now += 61; // "old" is now 121 s old
  stillWanted = false;
  helper->requestAuthorization([](Status) {});
  client->answerAuthorization(Status::provisional);
  ASSERT_EQ(addedIds(), (std::vector<std::string>{"retitled"}));
  EXPECT_EQ(client->added[0].title, "T2");
  EXPECT_EQ(client->added[0].body, "B2");
}

// Two ways to lose a held post: a later delivery that finds the status denied, and a permission
// request answered with a denial.
TEST_F(HelperFixture, DeniedDropsThePostAndTheHeldOnes) {
  client->status = Status::notDetermined;
  deliver("held");
  client->status = Status::denied;
  deliver("new");
  EXPECT_TRUE(client->added.empty());
  EXPECT_TRUE(helper->pendingPosts().empty());
  EXPECT_TRUE(logLines.empty());

  client->status = Status::notDetermined;
  helper->requestAuthorization([](Status) {});
  deliver("asked");
  client->answerAuthorization(Status::denied);
  EXPECT_TRUE(client->added.empty());
  EXPECT_TRUE(helper->pendingPosts().empty());
}

// Asking for the permission status is enough to flush the held post here, and since the status is
// already settled, no system request is made.
TEST_F(HelperFixture, ADeterminedStatusFlushesOnTheNextDeliveryOrPermissionRead) {
  client->status = Status::notDetermined;
  deliver("held");
  client->status = Status::authorized; // granted in the system settings meanwhile
  Status answered = Status::notDetermined;
  helper->requestAuthorization([&](Status s) { answered = s; });
  EXPECT_EQ(answered, Status::authorized);
  EXPECT_TRUE(client->authorizationRequests.empty());
  EXPECT_EQ(addedIds(), (std::vector<std::string>{"held"}));
}

// The title keeps its plain ampersand; the body is escaped when the client says it reads markup
// and left alone when it does not.
TEST_F(HelperFixture, BodiesAreEscapedForServersThatReadMarkup) {
  client->readsMarkup = true;
  helper->deliver(request("x", "A & B", "<b>Tom & Jerry</b>"), now, [] { return true; });
  ASSERT_EQ(client->added.size(), 1u);
  EXPECT_EQ(client->added[0].title, "A & B");
  EXPECT_EQ(client->added[0].body, "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;");
  client->readsMarkup = false;
  helper->deliver(request("y", "t", "<i>"), now, [] { return true; });
  EXPECT_EQ(client->added[1].body, "<i>");
}

TEST_F(HelperFixture, SimplePostsCarryTheirKindAndSound) {
  helper->post("Low Coins", "Coins dropped to 10 (threshold: 10)", "low-lp");
  ASSERT_EQ(client->added.size(), 1u);
  const auto &request = client->added[0];
  EXPECT_TRUE(request.identifier.starts_with("low-lp-"));
  // "low-lp-" has 7 characters and the text form of a UUID has 36.
  EXPECT_EQ(request.identifier.size(), 7u + 36u);
  EXPECT_EQ(request.soundName, "corvanta-loss.aiff");
  EXPECT_TRUE(request.userInfo.empty());
}

TEST(NotificationHelperPage, ScriptStates) {
  EXPECT_EQ(NotificationHelper::authorizationStatusScript(NotificationAuthorizationState::denied),
            "window.dispatchEvent(new CustomEvent('quillmarch_notification_status', { detail: { "
            "authorization: 'denied' } }));");
  EXPECT_EQ(NotificationHelper::pageState(Status::ephemeral),
            NotificationAuthorizationState::denied);
  EXPECT_EQ(NotificationHelper::pageState(Status::provisional),
            NotificationAuthorizationState::provisional);
}

TEST(NotificationHelperTest, SettingsCommandsStartWithTheCurrentDesktopsOwn) {
  using Commands = std::vector<std::vector<std::string>>;
  // With no desktop named, the commands come in table order, GNOME first, six in all.
  const Commands all = NotificationHelper::settingsCommands(std::nullopt);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.front(), (std::vector<std::string>{"gnome-control-center", "notifications"}));
  const struct {
    std::optional<std::string> desktop;
    std::vector<std::string> first;
  } cases[] = {
      {"GNOME", {"gnome-control-center", "notifications"}},
      {"ubuntu:GNOME", {"gnome-control-center", "notifications"}},
      {"KDE", {"systemsettings", "kcm_notifications"}},
      {"XFCE", {"xfce4-notifyd-config"}},
      {"X-Cinnamon", {"cinnamon-settings", "notifications"}},
      {"MATE", {"mate-notification-properties"}},
      {"LXQt", {"lxqt-config-notificationd"}},
      {"Unknown:KDE", {"systemsettings", "kcm_notifications"}},
      {"", {"gnome-control-center", "notifications"}},
  };
  // "Unknown:KDE" shows that an unmatched name is passed over, and the empty string gives plain
  // table order. The equal sizes show that a match moves a command to the front without repeating
  // it.
  for (const auto &c : cases) {
    const Commands commands = NotificationHelper::settingsCommands(c.desktop);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), c.first) << c.desktop.value_or("(none)");
    // Every desktop's program once, so another desktop's settings still open.
    EXPECT_EQ(commands.size(), all.size()) << c.desktop.value_or("(none)");
  }
}

} // namespace
} // namespace qm
