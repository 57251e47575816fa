#include "app/status/MenuBarActions.h"

#include "app/shell/RecordingAlertViews.h"
#include "base/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

class MenuBarActionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The runner only stores its completion, which keeps the install in flight until the test ends
    // it. The second function runs its work at once on the calling thread, and the third drops the
    // log lines.
    flight = DaemonInstallFlight::create(
        [this](const DaemonInstallRequest &, DaemonInstallFlight::Completion done) {
          finishRun = std::move(done);
        },
        [](std::function<void()> work) { work(); }, [](const std::string &) {});
    MenuBarActions::Env env;
    env.menu = menu;
    env.alerts = presenter;
    env.installFlight = flight;
    env.makeInstallRequest = [this]() -> std::variant<DaemonInstallRequest, InstallerError> {
      if (notBundled) {
        return InstallerError{InstallerError::Kind::daemonNotBundled, "/usr/libexec/x"};
      }
      return DaemonInstallRequest{};
    };
    env.activateFilter = [this](FilterActivationOrigin,
                                std::function<void(FilterActivationOutcome)> done) {
      // The activation answers within the same call, so a filter choice is finished, apart from
      // its alert, when choose returns.
      done(filterOutcome);
    };
    env.offered = [this](DeviceSetupAction action) {
      return std::find(offers.begin(), offers.end(), action) != offers.end();
    };
    env.terminate = [this] { ++terminations; };
    env.log = [this](std::string_view line) { logs.emplace_back(line); };
    actions = MenuBarActions::create(env);
  }

  // Declared first because the queue, and through it the presenter, are built from it by the
  // initializers below.
  dispatch::ManualExecutor executor;
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::shared_ptr<testing::RecordingAlertViews> views =
      std::make_shared<testing::RecordingAlertViews>([](const AlertContent &content) {
        return content.message + ": " + content.informativeText;
      });
  std::shared_ptr<AppAlertPresenter> presenter = AppAlertPresenter::create(main, views);
  std::shared_ptr<StatusMenu> menu = std::make_shared<StatusMenu>(false);
  std::shared_ptr<DaemonInstallFlight> flight;
  std::shared_ptr<MenuBarActions> actions;
  DaemonInstallFlight::Completion finishRun;
  FilterActivationOutcome filterOutcome{FilterActivationOutcome::Kind::finished, ""};
  // Neither update nor settings is on offer, so the install line installs and the filter line
  // activates until a test adds more.
  std::vector<DeviceSetupAction> offers{DeviceSetupAction::installDaemon,
                                        DeviceSetupAction::activateFilter};
  bool notBundled = false;
  int terminations = 0;
  std::vector<std::string> logs;
};

// Runs three installs one after another on the same flight, which also shows that each outcome
// frees it for the next.
TEST_F(MenuBarActionsTest, InstallOutcomesAlertOnlyOnFailure) {
  struct Case {
    const char *name;
    platform::AdminRunOutcome outcome;
    std::vector<std::string> alerts;
  };
  const Case cases[] = {
      {"succeeded", platform::AdminRunOutcome::succeeded(), {}},
      {"cancelled", platform::AdminRunOutcome::cancelled(), {}},
      {"failed",
       platform::AdminRunOutcome::failed("<b>helper</b> said no"),
       {"Installation Failed: Daemon installation failed: <b>helper</b> said no"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    views->shown.clear();
    actions->choose(MenuAction::installDaemon);
    ASSERT_TRUE(finishRun);
    EXPECT_TRUE(flight->isInFlight());
    finishRun(c.outcome);
    executor.runUntilIdle();
    EXPECT_EQ(views->shown, c.alerts);
    // Only the failed case shows an alert. Answering it closes it before the next part, and
    // clearing the callback keeps it from being called a second time.
    if (views->answer) {
      views->answer(kAlertFirstButtonResponse);
      views->answer = nullptr;
    }
  }
  views->shown.clear();
  // The request itself now fails, so no run starts and the alert comes straight from the installer
  // error.
  notBundled = true;
  actions->choose(MenuAction::installDaemon);
  executor.runUntilIdle();
  ASSERT_EQ(views->shown.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the wording open.
  EXPECT_EQ(views->shown[0].rfind("Installation Failed: ", 0), 0u);
}

// The same menu choice is made twice; between the two only the offers change, and that turns an
// activation into the manual path.
TEST_F(MenuBarActionsTest, FilterLineActivatesOrShowsTheManualPath) {
  filterOutcome = {FilterActivationOutcome::Kind::failed, "helper refused"};
  actions->choose(MenuAction::installFilter);
  executor.runUntilIdle();
  EXPECT_EQ(views->shown, (std::vector<std::string>{"Content Filter Failed: helper refused"}));
  // The first alert is answered before the second choice, so that it does not stand in the way of
  // the next one.
  views->answer(kAlertFirstButtonResponse);
  offers.push_back(DeviceSetupAction::openFilterSettings);
  actions->choose(MenuAction::installFilter);
  executor.runUntilIdle();
  EXPECT_EQ(views->shown.back(),
            std::string("The settings did not open: ") + MenuBarActions::kFilterManualPath);
}

// The first quit goes through and the second, after the hold, must leave the count at 1 and add
// exactly one log line.
TEST_F(MenuBarActionsTest, HeldQuitRetitlesQuitAndARepeatOnlyLogs) {
  actions->choose(MenuAction::quit);
  EXPECT_EQ(terminations, 1);
  actions->markQuitHeld();
  EXPECT_EQ(menu->line(StatusMenu::kQuitLine)->title, "Quitting after the install finishes…");
  actions->choose(MenuAction::quit);
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(logs, (std::vector<std::string>{MenuBarActions::kRepeatedQuitLogLine}));
}

} // namespace
} // namespace qm
