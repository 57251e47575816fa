#pragma once

#include "app/health/DaemonHealth.h"
#include "app/health/DeviceSetupAction.h"
#include "app/health/FilterHealth.h"
#include "app/launch/AppLaunch.h"
#include "app/status/DeviceSetupMenuLines.h"
#include "base/log/LogLine.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;

namespace qm {

// The menu-bar app on a Linux desktop: one GtkApplication instance (a
// second start, and a device-setup link opened through the desktop's
// "x-scheme-handler/corvanta" entry, are forwarded to the running one), the
// launch sequence over the real objects, the status item, the alerts and
// the quit hold (the menu's Quit, SIGTERM and the session's logout), and
// between them the device-setup coordinator and the window's web bridge.
class DesktopApp {
public:
  static constexpr const char *kApplicationId = "com.corvanta.QuillmarchMac";
  static constexpr const char *kInstalledDaemonProgram =
      "/Library/PrivilegedHelperTools/com.corvanta.daemon";

  DesktopApp();
  ~DesktopApp();
  DesktopApp(const DesktopApp &) = delete;
  DesktopApp &operator=(const DesktopApp &) = delete;

  int run(int argc, char **argv);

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
  // The device-setup coordinator and what it talks to (DesktopAppWiring.cpp).
  void startDeviceSetup();
  void attachWebBridge();
  void connectMenuToDeviceSetup();
  void showDeviceSetupInMenu();
  void parkDeviceSetupNavigation();
  void recordLaunchCheck(AppLaunch::DaemonLaunchCheck check);
  void registerNativeMessaging(bool afterTap);
  void quitNow();
  // After an install changed the program under this app, the installed one
  // takes its place (see run()).
  void startInstalledIfReplaced();
  void log(const std::string &line) const;

  GtkApplication *application_ = nullptr;
  std::unique_ptr<Parts> parts_;
  log::Sink log_;
};

} // namespace qm
