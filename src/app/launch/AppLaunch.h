#pragma once

#include "app/health/DeviceSetupAction.h"
#include "app/launch/LoginItem.h"
#include "app/shell/DeviceSetupNavigation.h"
#include "app/shell/InstallQuitHold.h"
#include "app/shell/LaunchActivationOutcome.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/LogLine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// The app's spine: the order in which everything is started, the links that
// arrive from outside, and whether a quit must wait for an install of the
// blocking service. Each step is a seam; an unset one is skipped, so later
// work plugs in without touching the order. Steps that wait on other
// processes (the login time, the service manager) answer asynchronously and
// never hold the main loop. Main thread only.
class AppLaunch : public std::enable_shared_from_this<AppLaunch> {
public:
  enum class DaemonLaunchCheck { notInstalled, notRunning, loaded };

  struct Steps {
    // 1. Before anything else, also before the location check.
    std::function<void()> startCrashReporting;
    // 2. False ends the launch here: the check has shown its alert and will
    // quit the app.
    std::function<bool()> enforceInstallLocation;
    // 3. Fixes the lock-in process start instant now.
    std::function<void()> readLockInProcessStart;
    // 4. The notification sounds into the user's sounds folder.
    std::function<void()> installNotificationSounds;
    // 5. Creates the updater when the bundle configures one.
    std::function<void()> startUpdater;
    // 7. The main window, hidden.
    std::function<void()> createWindow;
    // 8. The removal view's observer.
    std::function<void()> observeRemoval;
    // 9. Receives the handler device setup calls on every set-up tap.
    std::function<void(std::function<void(DeviceSetupAction)>)> installSetupTapHandler;
    // 10. Hands the launch-time filter activation's outcome over once known
    // (at once when it already is); unset: only the deadline releases.
    std::function<void(std::function<void(LaunchActivationOutcome)>)> awaitLaunchActivation;
    // 12. The status item, its menu and the status poll.
    std::function<void()> createMenuBar;
    // 13. Seconds since the user's latest console login (none: unknown),
    // handed over at once or later.
    std::function<void(std::function<void(std::optional<double>)>)> secondsSinceLogin;
    // 15. The load coordinator's prepare and release events.
    std::function<void()> prepareShell;
    std::function<void(const std::string &reason)> releaseShell;
    // 16. The browsers' native-messaging registration at launch; and at a
    // tap that installs or updates the blocking service.
    std::function<void()> registerNativeMessagingAtLaunch;
    std::function<void()> registerNativeMessagingAfterTap;
    // 18. Whether the installed daemon program exists, whether the service
    // manager has it loaded (answered asynchronously), and where the
    // answer goes.
    std::function<bool()> daemonProgramExists;
    std::function<void(std::function<void(bool)>)> checkDaemonLoaded;
    std::function<void(DaemonLaunchCheck)> recordLaunchCheck;

    // The window brought forward, and a device-setup navigation parked for
    // the page (which is told it is pending).
    std::function<void()> presentWindow;
    std::function<void()> parkDeviceSetupNavigation;

    // The quit hold: whether an install runs, work queued for its end
    // (false when none runs), and the menu told a quit is held.
    std::function<bool()> installInFlight;
    std::function<bool(std::function<void()>)> holdUntilInstallEnds;
    std::function<void()> markQuitHeld;
    // The held quit may proceed now.
    std::function<void()> proceedWithHeldQuit;

    std::shared_ptr<LoginItem> loginItem;
    std::function<double()> systemUptime;
    log::Sink log;
  };

  static constexpr double kReleaseDeadlineSeconds = 5.0;

  static std::shared_ptr<AppLaunch> create(std::shared_ptr<dispatch::SerialQueue> main,
                                           Steps steps);

  // The launch sequence. False when the location check stopped it.
  bool finishLaunching();

  // The desktop asked the app to show itself. The first time is the app's
  // own start, where the login decision rules; a later one is a second start
  // and brings the window forward.
  void activated();

  // A link from outside, in any state of the launch.
  void routeIncomingURL(const std::string &url);

  // A quit request (menu, signal, the session ending).
  InstallQuitHold::Answer holdQuitForInstall();

  // After a set-up tap: add the login item unless it exists or the user
  // switched it off.
  void registerLoginItem(DeviceSetupAction after);

  // The filter activation settled; release the page load now or after the
  // replace grace.
  void settleLaunchActivation(const LaunchActivationOutcome &outcome);
  void releaseShellAtDeadline();

  bool launched() const { return launched_; }
  bool windowExists() const { return windowCreated_; }
  bool launchLinkPending() const { return launchLinkPending_; }
  bool shellReleased() const { return released_; }
  const InstallQuitHold &quitHold() const { return quitHold_; }

private:
  AppLaunch(std::shared_ptr<dispatch::SerialQueue> main, Steps steps)
      : main_(std::move(main)), steps_(std::move(steps)) {}
  void release(const std::string &reason);
  void decideWindowAtLogin(std::optional<double> secondsSinceLogin);
  void bringForwardForLink();
  void checkDaemonAtLaunch();
  void releaseHeldQuit();
  void log(const std::string &line) const;

  std::shared_ptr<dispatch::SerialQueue> main_;
  Steps steps_;
  bool launched_ = false;
  bool windowCreated_ = false;
  bool launchLinkPending_ = false;
  bool startActivationSeen_ = false;
  bool released_ = false;
  DeviceSetupNavigation::Throttle linkThrottle_;
  InstallQuitHold quitHold_;
};

} // namespace qm
