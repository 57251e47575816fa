#pragma once

#include "app/health/DaemonHealth.h"
#include "app/health/DeviceSetupAction.h"
#include "app/health/FilterHealth.h"
#include "app/launch/AppLaunch.h"
#include "app/status/DeviceSetupMenuLines.h"
#include "base/log/LogLine.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;

namespace qm {

class WebViewWindow;
class DaemonClient;
class AppAlertPresenter;
class NotificationHelper;
namespace dispatch {
class SerialQueue;
}

// The menu-bar app on a Linux desktop: one GtkApplication instance (a
// second start, and a device-setup link opened through the desktop's
// "x-scheme-handler/corvanta" entry, are forwarded to the running one), the
// launch sequence over the real objects, the status item, the alerts and
// the quit hold (the menu's Quit, SIGTERM and the session's logout).
class DesktopApp {
public:
  // What other parts of the app plug in. An unset seam is skipped.
  struct Seams {
    // The web bridge: page messages, page events, device-setup links. Unset:
    // page messages are logged by type only.
    std::function<void(DesktopApp &)> attachWebBridge;
    // A device-setup navigation parked for the page, which is told.
    std::function<void()> parkDeviceSetupNavigation;
    // Device setup: its gated operation for a menu line, the handler it calls
    // on every set-up tap, the launch check of the daemon, which offers
    // stand, and the browsers' native-messaging registration.
    std::function<void(DeviceSetupAction)> performSetupAction;
    std::function<void(std::function<void(DeviceSetupAction)>)> installSetupTapHandler;
    std::function<void(AppLaunch::DaemonLaunchCheck)> recordLaunchCheck;
    std::function<bool(DeviceSetupAction)> setupOffered;
    std::function<void()> registerNativeMessagingAtLaunch;
    std::function<void()> registerNativeMessagingAfterTap;
    // For the update prompt: whether onboarding runs (none: not known yet,
    // and no prompt), the offers that stand, the daemon's health.
    std::function<std::optional<bool>()> onboardingActive;
    std::function<DeviceSetupMenuLines::Offers()> setupOffers;
    std::function<DaemonHealth::State::Kind()> daemonHealth;
  };

  static constexpr const char *kApplicationId = "com.corvanta.QuillmarchMac";
  static constexpr const char *kInstalledDaemonProgram =
      "/Library/PrivilegedHelperTools/com.corvanta.daemon";

  DesktopApp();
  ~DesktopApp();
  DesktopApp(const DesktopApp &) = delete;
  DesktopApp &operator=(const DesktopApp &) = delete;

  int run(int argc, char **argv);

  Seams seams;

  // For the seams, once the launch has made them.
  WebViewWindow *window() const;
  const std::shared_ptr<dispatch::SerialQueue> &mainQueue() const;
  const std::shared_ptr<DaemonClient> &daemonClient() const;
  const std::shared_ptr<AppAlertPresenter> &alerts() const;
  const std::shared_ptr<NotificationHelper> &notifications() const;

  // GtkApplication's signals.
  void startup();
  void activate();
  void open(const std::vector<std::string> &uris);
  void shutdown();
  // Any quit request: through the install hold.
  void requestQuit();

  // Device setup re-evaluated: the menu's service and filter lines follow,
  // and onboarding that started withdraws the update prompt.
  void deviceSetupChanged(const DaemonHealth::State &daemon, FilterHealth::FilterState filter,
                          const DeviceSetupMenuLines::Offers &offers);

  struct Parts;

private:
  AppLaunch::Steps launchSteps();
  bool enforceInstallLocation();
  void createWindow();
  void createMenuBar();
  void startLockIn();
  void startNotifications();
  void quitNow();
  void log(const std::string &line) const;

  GtkApplication *application_ = nullptr;
  std::unique_ptr<Parts> parts_;
  log::Sink log_;
};

} // namespace qm
