#include "app/launch/AppLaunch.h"

#include "base/dispatch/ManualExecutor.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qm {
namespace {

using Check = AppLaunch::DaemonLaunchCheck;

class AppLaunchTest : public ::testing::Test {
protected:
  AppLaunch::Steps steps() {
    AppLaunch::Steps s;
    const auto step = [this](std::string name) { return [this, name] { calls.push_back(name); }; };
    s.startCrashReporting = step("crash");
    s.enforceInstallLocation = [this] {
      calls.push_back("location");
      return eligible;
    };
    s.readLockInProcessStart = step("processStart");
    s.installNotificationSounds = step("sounds");
    s.startUpdater = step("updater");
    s.createWindow = step("window");
    s.observeRemoval = step("removal");
    s.installSetupTapHandler = [this](std::function<void(DeviceSetupAction)> handler) {
      calls.push_back("taps");
      tap = std::move(handler);
    };
    s.awaitLaunchActivation = [this](std::function<void(LaunchActivationOutcome)> deliver) {
      calls.push_back("activation");
      settle = std::move(deliver);
    };
    s.createMenuBar = step("menu");
    s.secondsSinceLogin = [this](std::function<void(std::optional<double>)> answer) {
      calls.push_back("login");
      loginAnswer = std::move(answer);
    };
    s.prepareShell = step("prepare");
    s.releaseShell = [this](const std::string &reason) {
      releases.push_back(reason);
      releaseTimes.push_back(executor.now());
    };
    s.registerNativeMessagingAtLaunch = step("nativeMessaging");
    s.registerNativeMessagingAfterTap = step("nativeMessagingTap");
    s.daemonProgramExists = [this] { return daemonExists; };
    s.checkDaemonLoaded = [this](std::function<void(bool)> answer) {
      calls.push_back("loadedCheck");
      loadedAnswer = std::move(answer);
    };
    s.recordLaunchCheck = [this](Check check) { checks.push_back(check); };
    s.presentWindow = step("present");
    s.parkDeviceSetupNavigation = step("park");
    s.installInFlight = [this] { return installRunning; };
    s.holdUntilInstallEnds = [this](std::function<void()> work) {
      if (!installRunning) {
        return false;
      }
      heldWork.push_back(std::move(work));
      return true;
    };
    s.markQuitHeld = step("quitHeld");
    s.proceedWithHeldQuit = step("quit");
    s.systemUptime = [this] { return uptime; };
    s.log = [this](std::string_view line) { logs.emplace_back(line); };
    return s;
  }
  std::shared_ptr<AppLaunch> make() { return AppLaunch::create(main, steps()); }
  bool logged(const std::string &line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  dispatch::ManualExecutor executor;
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::vector<std::string> calls, releases, logs;
  std::vector<double> releaseTimes;
  std::vector<Check> checks;
  std::function<void(DeviceSetupAction)> tap;
  std::function<void(LaunchActivationOutcome)> settle;
  std::function<void(std::optional<double>)> loginAnswer;
  std::function<void(bool)> loadedAnswer;
  std::vector<std::function<void()>> heldWork;
  bool eligible = true, daemonExists = true, installRunning = false;
  double uptime = 100;
};

TEST_F(AppLaunchTest, StepsRunInOrderAndAnIneligibleLocationStopsAfterTheCheck) {
  auto launch = make();
  ASSERT_TRUE(launch->finishLaunching());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"crash", "location", "processStart", "sounds", "updater",
                                      "window", "removal", "taps", "activation", "menu", "login",
                                      "prepare", "nativeMessaging", "loadedCheck"}));
  calls.clear();
  eligible = false;
  auto stopped = make();
  EXPECT_FALSE(stopped->finishLaunching());
  EXPECT_EQ(calls, (std::vector<std::string>{"crash", "location"}));
  executor.advance(10);
  EXPECT_TRUE(releases.size() == 1) << "only the launched one releases";
}

TEST_F(AppLaunchTest, ReleaseComesFromTheSettleOrTheDeadlineWhicheverIsFirst) {
  using Kind = LaunchActivationOutcome::Kind;
  struct Case {
    const char *name;
    std::optional<double> settleAt;
    LaunchActivationOutcome outcome;
    std::string reason;
    double at;
  };
  const Case cases[] = {
      {"nothing settles", std::nullopt, {}, "released (deadline)", 5},
      {"settled at once", 1, {Kind::skipped, false}, "released (filter activation settled)", 1},
      {"replacement plus grace",
       1,
       {Kind::completed, true},
       "released (filter activation settled + 2.0s replace grace)",
       3},
      {"grace past the deadline", 4, {Kind::failed, true}, "released (deadline)", 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    releases.clear();
    releaseTimes.clear();
    auto launch = make();
    const double start = executor.now();
    launch->finishLaunching();
    if (c.settleAt) {
      executor.advance(*c.settleAt);
      settle(c.outcome);
    }
    executor.advance(10 - c.settleAt.value_or(0));
    EXPECT_EQ(releases, (std::vector<std::string>{c.reason}));
    ASSERT_EQ(releaseTimes.size(), 1u);
    EXPECT_DOUBLE_EQ(releaseTimes[0] - start, c.at);
  }
}

TEST_F(AppLaunchTest, LoginTimeDecidesTheWindowAndALaunchLinkStillBringsItForward) {
  auto launch = make();
  launch->routeIncomingURL("corvanta://open/device-setup");
  EXPECT_TRUE(launch->launchLinkPending());
  launch->finishLaunching();
  calls.clear();
  loginAnswer(30.0);
  EXPECT_TRUE(logged("[Launch] seconds since console login=30 → showsWindow=false"));
  EXPECT_TRUE(logged("[URLScheme] open/device-setup launched the app: bringing the window to "
                     "the front"));
  EXPECT_EQ(calls, (std::vector<std::string>{"present", "park"}));
  EXPECT_FALSE(launch->launchLinkPending());
}

TEST_F(AppLaunchTest, TheStartsOwnActivationLeavesTheLoginDecisionAndALaterOneShowsTheWindow) {
  auto launch = make();
  launch->activated(); // before the launch: nothing to show yet
  launch->finishLaunching();
  loginAnswer(30.0);
  calls.clear();
  launch->activated();
  EXPECT_EQ(calls, std::vector<std::string>{}) << "the start at login keeps its window hidden";
  launch->activated();
  EXPECT_EQ(calls, (std::vector<std::string>{"present"})) << "a second start";

  auto linked = make();
  linked->finishLaunching();
  linked->routeIncomingURL("corvanta://elsewhere");
  calls.clear();
  linked->activated();
  EXPECT_EQ(calls, (std::vector<std::string>{"present"})) << "a start with a link was its own";
}

TEST_F(AppLaunchTest, LinksAreThrottledWithinTwoSecondsAndUnknownOnesLogged) {
  auto launch = make();
  launch->finishLaunching();
  loginAnswer(std::nullopt);
  calls.clear();
  launch->routeIncomingURL("corvanta://open/device-setup/");
  uptime += 1.5;
  launch->routeIncomingURL("CORVANTA://open/device-setup");
  uptime += 1.0;
  launch->routeIncomingURL("corvanta://open/device-setup");
  launch->routeIncomingURL("corvanta://settings/x");
  EXPECT_EQ(calls, (std::vector<std::string>{"present", "park", "present", "park"}));
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[URLScheme] open/device-setup throttled"), 1);
  EXPECT_TRUE(logged("[URLScheme] ignoring an unknown link (scheme=corvanta, host=settings)"));
}

TEST_F(AppLaunchTest, DaemonLaunchCheckAsksTheManagerOnlyWhenTheProgramExists) {
  daemonExists = false;
  auto first = make();
  first->finishLaunching();
  EXPECT_EQ(checks, (std::vector<Check>{Check::notInstalled}));
  EXPECT_FALSE(loadedAnswer);
  daemonExists = true;
  auto second = make();
  second->finishLaunching();
  loadedAnswer(false);
  auto third = make();
  third->finishLaunching();
  loadedAnswer(true);
  EXPECT_EQ(checks, (std::vector<Check>{Check::notInstalled, Check::notRunning, Check::loaded}));
}

TEST_F(AppLaunchTest, QuitDuringAnInstallWaitsThenProceedsOnce) {
  auto launch = make();
  launch->finishLaunching();
  calls.clear();
  EXPECT_EQ(launch->holdQuitForInstall(), InstallQuitHold::Answer::terminateNow);
  installRunning = true;
  EXPECT_EQ(launch->holdQuitForInstall(), InstallQuitHold::Answer::terminateLater);
  EXPECT_EQ(launch->holdQuitForInstall(), InstallQuitHold::Answer::terminateLater);
  EXPECT_EQ(calls, (std::vector<std::string>{"quitHeld"}));
  EXPECT_TRUE(logged("[DaemonInstall] quit held until the blocking service install finishes"));
  ASSERT_EQ(heldWork.size(), 1u);
  installRunning = false;
  heldWork[0]();
  EXPECT_EQ(calls, (std::vector<std::string>{"quitHeld", "quit"}));
  EXPECT_TRUE(logged("[DaemonInstall] install finished: proceeding with the held quit"));
}

TEST_F(AppLaunchTest, TapsAddTheLoginItemOnceAndNeverOverASwitchedOffOne) {
  testing::TempDir home;
  const std::string folder = home / "config/autostart";
  auto s = steps();
  s.loginItem = std::make_shared<LoginItem>(folder, "/opt/Corvanta app/quillmarch-app");
  auto launch = AppLaunch::create(main, s);
  launch->finishLaunching();
  tap(DeviceSetupAction::openFilterSettings);
  EXPECT_FALSE(std::filesystem::exists(s.loginItem->path()));
  tap(DeviceSetupAction::installDaemon);
  EXPECT_TRUE(logged("[LoginItem] registered after the setup_install_daemon tap"));
  EXPECT_EQ(s.loginItem->state(), LoginItem::State::enabled);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nativeMessagingTap"), 1);

  std::ofstream(s.loginItem->path()) << "[Desktop Entry]\nExec=x\nHidden=true\n";
  logs.clear();
  tap(DeviceSetupAction::activateFilter);
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nativeMessagingTap"), 1);
}

TEST(LoginItemTest, EntryStatesAndQuotedProgram) {
  struct Case {
    const char *text;
    LoginItem::State state;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=a\n", LoginItem::State::enabled},
      {"[Desktop Entry]\nHidden = true\n", LoginItem::State::switchedOff},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", LoginItem::State::switchedOff},
      {"[Other]\nHidden=true\n[Desktop Entry]\nExec=a\n", LoginItem::State::enabled},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LoginItem::stateOf(c.text), c.state) << c.text;
  }
  EXPECT_NE(LoginItem::entryText("/a b/$x\"q").find("Exec=\"/a b/\\$x\\\"q\"\n"),
            std::string::npos);
  testing::TempDir home;
  EXPECT_EQ(LoginItem(home / "autostart", "/p").state(), LoginItem::State::notRegistered);
}

} // namespace
} // namespace qm
