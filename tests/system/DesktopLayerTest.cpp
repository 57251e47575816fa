// The app's desktop layer against a session and a system bus of the
// sandbox's own: a recording notification server and a fake logind.

#include "app/lock-in/LockInAppReporter.h"
#include "app/lock-in/QueueLockInScheduler.h"
#include "app/notifications/NotificationHelper.h"
#include "base/dispatch/SerialQueue.h"
#include "desktop/FakeDesktopServices.h"
#include "lock-in/FakeLockInDefaults.h"
#include "lock-in/FakeLockInSecretStore.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/desktop/FdoNotificationCenterClient.h"
#include "platform/linux/desktop/LogindSleepWatch.h"
#include "platform/linux/secret/PrivateSessionBus.h"
#include "support/SandboxedTest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using platform::NotificationAuthorizationStatus;
using platform::gio::Ref;

constexpr const char *innerVariable = "QM_DESKTOP_LAYER_TEST_INNER";
// Handed to the client as its sounds folder. A sound file found here is expected as a sound-file
// hint, a missing one as a sound-name hint.
constexpr const char *soundsFolder = "/run/qm-test-home/.local/share/sounds";

// Log lines from any thread.
class Lines {
public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::size_t count(const std::string &line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t countStartingWith(const std::string &prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(),
                      [&](const std::string &line) { return line.starts_with(prefix); }));
  }

private:
  // Mutable, so that the const counting methods can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Gives each test a main context of its own, a queue of tasks standing for the app's main queue,
// and the collected log. The test thread drives both loops through pumpUntil; between calls to it,
// neither bus events for this context nor queued tasks run.
class DesktopLayerTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    // GDBus delivers signals and asynchronous replies to the context that is the thread default
    // when the call is made. This push must therefore come before a test builds a client, or its
    // events would go to a context that pumpUntil does not run.
    g_main_context_push_thread_default(context);
  }
  void TearDown() override {
    // The pop must match the push in SetUp, which is skipped outside the sandbox. The context
    // itself is created with the fixture, so its reference is dropped either way.
    if (inside) {
      g_main_context_pop_thread_default(context);
    }
    g_main_context_unref(context);
  }

  static Ref<GDBusConnection> connect(const std::string &address) {
    GError *error = nullptr;
    // A connection of its own rather than GLib's shared one, so the address of the test's private
    // bus decides where it leads. The message bus flag makes GDBus send the Hello that a bus
    // expects first. A failure marks the test failed and returns an empty Ref.
    Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!bus) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    return bus;
  }

  // Runs this thread's main context (the app's main loop here) and the
  // work handed to it until `done` holds.
  bool pumpUntil(const std::function<bool()> &done) {
    return testing::waitFor(10, [&] {
      // FALSE keeps an iteration from blocking, so the loop ends as soon as no source is ready.
      while (g_main_context_iteration(context, FALSE)) {
      }
      while (!mainTasks.empty()) {
        // The task is taken off the queue before it runs, because it may queue more work. What it
        // adds is run in this same pass.
        auto task = std::move(mainTasks.front());
        mainTasks.pop_front();
        task();
      }
      // Tested after the context and the queue have been emptied, so even a condition that holds
      // from the start gets one full pass first.
      return done();
    });
  }

  // The client settles its authorization while the context is pumped, so tests wait here before
  // they post and expect delivery.
  bool pumpUntilAuthorized(platform::NotificationCenterClient &client) {
    return pumpUntil([&] {
      return client.authorizationStatus() == NotificationAuthorizationStatus::authorized;
    });
  }

  std::shared_ptr<platform::FdoNotificationCenterClient>
  notificationClient(const std::string &bus) {
    return std::make_shared<platform::FdoNotificationCenterClient>(
        connect(bus), platform::FdoNotificationCenterClient::Config{
                          "Corvanta", "com.corvanta.QuillmarchMac", soundsFolder});
  }

  // The helper's clock stands still at 0. Its work goes into mainTasks and runs in the next
  // pumpUntil; the callbacks hold `this`, so the helper must not call them after the fixture is
  // gone.
  std::shared_ptr<NotificationHelper>
  helperOver(std::shared_ptr<platform::NotificationCenterClient> client) {
    return NotificationHelper::make(
        {std::move(client), [] { return 0.0; },
         [this](dispatch::Task task) { mainTasks.push_back(std::move(task)); },
         [this](std::string_view line) { lines.add(line); }});
  }

  bool inside = false;
  GMainContext *context = g_main_context_new();
  std::deque<dispatch::Task> mainTasks;
  Lines lines;
};

TEST_F(DesktopLayerTest, EachNoticeKindCarriesItsSoundAndAnEscapedBody) {
  if (!inside) {
    return;
  }
  testing::PrivateBus session("session");
  testing::FakeDesktopServices services(session.address(), "");
  auto client = notificationClient(session.address());
  auto helper = helperOver(client);
  ASSERT_TRUE(pumpUntilAuthorized(*client));

  // One of the app's sounds is installed; the others are the theme's.
  std::filesystem::create_directories(soundsFolder);
  // With this one file present, high-lp and task-resumed expect sound-file with a full path, while
  // the other kinds expect sound-name.
  std::ofstream(std::string(soundsFolder) + "/corvanta-gain.aiff") << "FORM";
  struct Case {
    const char *kind;
    const char *hint;
    const char *sound;
  };
  const std::vector<Case> cases = {
      {"app-rejected", "sound-name", "dialog-warning"},
      {"auto-track-start", "sound-name", "message-new-instant"},
      {"auto-track-stop", "sound-name", "bell"},
      {"calendar-reminder", "sound-name", "message-new-instant"},
      {"high-lp", "sound-file", "corvanta-gain.aiff"},
      {"intraday", "sound-name", "message-new-instant"},
      {"low-lp", "sound-name", "dialog-warning"},
      {"no-lp", "sound-name", "dialog-warning"},
      {"task-resumed", "sound-file", "corvanta-gain.aiff"},
      {"task-timer", "sound-name", "message-new-instant"},
      {"some-alert", "sound-name", "message-new-instant"},
  };
  for (const Case &c : cases) {
    helper->post(std::string("Title <b>") + c.kind, "5 < 6 & <i>bold</i>", c.kind);
  }
  // The checks below pair notices and cases by index, so they also require that the notices arrive
  // in the order of posting.
  ASSERT_TRUE(pumpUntil([&] { return services.notices().size() == cases.size(); }));
  const auto notices = services.notices();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto &notice = notices[i];
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ(notice.appName, "Corvanta");
    EXPECT_EQ(notice.title, std::string("Title <b>") + cases[i].kind) << "titles are plain text";
    EXPECT_EQ(notice.body, "5 &lt; 6 &amp; &lt;i&gt;bold&lt;/i&gt;");
    EXPECT_EQ(notice.hints.at("desktop-entry"), "com.corvanta.QuillmarchMac");
    const bool file = std::string(cases[i].hint) == "sound-file";
    // For high-lp the expected value is the sounds folder plus /corvanta-gain.aiff; for low-lp it
    // is the bare name dialog-warning. A missing hint makes at() throw, which fails the test.
    EXPECT_EQ(notice.hints.at(cases[i].hint),
              file ? std::string(soundsFolder) + "/" + cases[i].sound : cases[i].sound);
    EXPECT_FALSE(notice.hints.contains(file ? "sound-name" : "sound-file"));
  }
}

TEST_F(DesktopLayerTest, AnAddTheServerRefusesIsLoggedAndForgotten) {
  if (!inside) {
    return;
  }
  testing::PrivateBus session("session");
  testing::FakeDesktopServices services(session.address(), "");
  auto client = notificationClient(session.address());
  auto helper = helperOver(client);
  ASSERT_TRUE(pumpUntilAuthorized(*client));
  services.refuseNextNotice();
  helper->post("Refused", "body", "low-lp");
  // Waiting for the refusal before posting again keeps the two apart: a notice recorded after this
  // is either the next post or a retry of the refused one.
  ASSERT_TRUE(
      pumpUntil([&] { return lines.count("[NotificationHelper] add failed: recorder refused"); }));
  helper->post("Next", "body", "low-lp");
  ASSERT_TRUE(pumpUntil([&] { return services.notices().size() == 1; }));
  EXPECT_EQ(services.notices()[0].title, "Next") << "the refused one is not retried";
}

TEST_F(DesktopLayerTest, NothingIsPostedWithoutAServer) {
  if (!inside) {
    return;
  }
  testing::PrivateBus session("session");
  auto client = notificationClient(session.address());
  auto helper = helperOver(client);
  // The post must come after the status has settled, since this test is about a denied post and
  // not one made while the answer is still open.
  ASSERT_TRUE(pumpUntil([&] {
    return client->authorizationStatus() != NotificationAuthorizationStatus::notDetermined;
  }));
  EXPECT_EQ(client->authorizationStatus(), NotificationAuthorizationStatus::denied);
  helper->post("Unseen", "body", "low-lp");
  // The wait is there for its pass over mainTasks, which runs the work the post queued before
  // pendingPosts is read.
  ASSERT_TRUE(pumpUntil([&] { return mainTasks.empty(); }));
  EXPECT_TRUE(helper->pendingPosts().empty()) << "a denied post is dropped, not held";

  // A server that comes later is used from then on; what was dropped stays
  // dropped (an attempt would have failed and been logged).
  testing::FakeDesktopServices services(session.address(), "");
  // The same client and helper go on; neither is rebuilt for the server that has just appeared.
  ASSERT_TRUE(pumpUntilAuthorized(*client));
  helper->post("Seen", "body", "low-lp");
  ASSERT_TRUE(pumpUntil([&] { return !services.notices().empty(); }));
  EXPECT_EQ(services.notices().size(), 1u);
  EXPECT_EQ(services.notices()[0].title, "Seen");
  EXPECT_EQ(lines.countStartingWith("[NotificationHelper] add failed"), 0u)
      << "the unseen post never reached the bus";
}

// A transport whose requests never come back: the streak's sending is not
// what these tests look at.
class SilentTransport : public LockInAppTransport {
public:
  // The completion is dropped without being called, so each request stays unanswered.
  void send(Request, Completion) override {}
};

// Adds a reporter fed by a sleep watch on the fake system bus. Signals come in through the context
// that pumpUntil runs, while the reporter works on the serial queue `main`, which is why tests
// read its state through onMain.
class DesktopReporterTest : public DesktopLayerTest {
protected:
  std::shared_ptr<LockInAppReporter> startReporter(const std::string &systemBus) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder = fs::path(::testing::TempDir()) / ("reporter-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    secrets = std::make_shared<FakeLockInSecretStore>((folder / "secret").string());
    auto env = LockInAppEnvironment::production(std::make_shared<platform::LinuxClocks>(), main,
                                                "https://api.example.test");
    // Replaced before the environment is moved into the reporter, so that the tests can count its
    // lines.
    env.log = [this](const std::string &line) { lines.add(line); };
    // Kept as a member as well as given to the reporter: a test reads its session path, and
    // TearDown decides when this reference goes.
    sleepWatch = std::make_shared<platform::LogindSleepWatch>(
        connect(systemBus), ::getpid(), ::getuid(),
        [this](std::string_view line) { lines.add(line); });
    return LockInAppReporter::create({std::move(env), std::make_shared<FakeLockInDefaults>(),
                                      (folder / "lock_in_queue.json").string(), secrets,
                                      std::make_shared<SilentTransport>(),
                                      std::make_shared<QueueLockInScheduler>(main), sleepWatch});
  }
  void TearDown() override {
    // A subscription frees its user data from the context it was made in,
    // later: the watch goes, and that context runs dry, before it is let go.
    sleepWatch.reset();
    if (inside) {
      pumpUntil([] { return true; });
    }
    if (!folder.empty()) {
      fs::remove_all(folder);
    }
    // Comes last, because it pops and releases the context that the pass above still needs.
    DesktopLayerTest::TearDown();
  }

  // Reads on the queue the reporter works on, so that a read does not overlap a change.
  template <class F> auto onMain(F &&read) { return main->syncValue(std::forward<F>(read)); }

  std::shared_ptr<dispatch::SerialQueue> main = dispatch::SerialQueue::create("main");
  std::shared_ptr<platform::LogindSleepWatch> sleepWatch;
  std::shared_ptr<FakeLockInSecretStore> secrets;
  fs::path folder;
};

TEST_F(DesktopReporterTest, TwoSleepsPauseAwakeAccrualOnceAndTheWakeResumesIt) {
  if (!inside) {
    return;
  }
  testing::PrivateBus system("system");
  testing::FakeDesktopServices services("", system.address());
  // Locked before the reporter exists, so the first pause has to come from the state it finds, not
  // from a change it is told of.
  services.startLocked(true);
  auto reporter = startReporter(system.address());
  const std::string paused = "awake accrual paused (sleep)";
  const std::string resumed = "awake accrual resumed (wake)";
  ASSERT_TRUE(pumpUntil([&] { return lines.count(paused) == 1; })) << "locked at start";
  EXPECT_EQ(sleepWatch->sessionPath(), testing::FakeDesktopServices::sessionPath);
  services.setLocked(false);
  ASSERT_TRUE(pumpUntil([&] { return lines.count(resumed) == 1; }));

  services.prepareForSleep(true);
  services.prepareForSleep(true);
  services.setLocked(true); // after both sleeps on the same connection
  // The lock was sent last, so once it shows, both sleeps before it have been handled and the
  // pause count can be checked without a further wait.
  ASSERT_TRUE(pumpUntil([&] { return onMain([&] { return reporter->screensAsleep(); }); }));
  EXPECT_TRUE(onMain([&] { return reporter->systemAsleep(); }));
  EXPECT_EQ(lines.count(paused), 2u) << "two sleeps, one pause";

  services.setLocked(false);
  ASSERT_TRUE(pumpUntil([&] { return !onMain([&] { return reporter->screensAsleep(); }); }));
  // Two causes hold the pause here, sleep and lock. Unlocking removes one, so the count stays at 1
  // until the wake removes the other and brings it to 2.
  EXPECT_EQ(lines.count(resumed), 1u) << "the machine still sleeps";
  services.prepareForSleep(false);
  ASSERT_TRUE(pumpUntil([&] { return lines.count(resumed) == 2; }));
  EXPECT_FALSE(onMain([&] { return reporter->systemAsleep(); }));
}

TEST_F(DesktopReporterTest, TheSameDeletionTimeTwiceClearsTheCredentialOnce) {
  if (!inside) {
    return;
  }
  testing::PrivateBus system("system");
  testing::FakeDesktopServices services("", system.address());
  auto reporter = startReporter(system.address());
  onMain([&] { reporter->coordinator()->adoptCredential("token-a", "device-1"); });
  ASSERT_TRUE(onMain([&] { return reporter->coordinator()->vault().stored().has_value(); }));
  // Counted from here, so removals made while adopting the credential do not matter.
  const std::size_t removesBefore = secrets->removes;
  for (int i = 0; i < 2; ++i) {
    // The quarter second has an exact binary value, so both calls carry the same time to the last
    // bit.
    onMain([&] { reporter->accountDeletedAt(1'700'000'000.25); });
  }
  EXPECT_EQ(secrets->removes, removesBefore + 1);
  EXPECT_EQ(lines.count("credential cleared: account confirmed deleted"), 1u);
  EXPECT_FALSE(onMain([&] { return reporter->coordinator()->vault().stored().has_value(); }));
}

} // namespace
} // namespace qm
