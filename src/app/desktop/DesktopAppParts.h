#pragma once

// The long-lived objects of DesktopApp, shared by its source files.

#include "app/desktop/AppIndicatorStatusItem.h"
#include "app/desktop/DesktopApp.h"
#include "app/desktop/WebInspectorSwitch.h"
#include "app/device-setup/DaemonClient.h"
#include "app/device-setup/DaemonInstallFlight.h"
#include "app/health/FilterManager.h"
#include "app/lock-in/LockInAppReporter.h"
#include "app/notifications/AppClock.h"
#include "app/notifications/NotificationHelper.h"
#include "app/notifications/StatusNotices.h"
#include "app/removal/RemovalShellController.h"
#include "app/setup/DeviceSetupActions.h"
#include "app/setup/LaunchFilterEvaluation.h"
#include "app/shell/AppAlertPresenter.h"
#include "app/shell/DeviceSetupLinkRouter.h"
#include "app/status/DaemonUpdateOffer.h"
#include "app/status/MenuBarActions.h"
#include "app/status/MenuBarController.h"
#include "app/status/StatusMenu.h"
#include "app/window/WebBridgeAttachment.h"
#include "app/window/WebViewWindow.h"
#include "platform/AppUserFolders.h"
#include "platform/Updater.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/LinuxOpenedFiles.h"
#include "platform/linux/LocalCrashReporter.h"
#include "platform/linux/PkexecAdminRunner.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SystemdServiceControl.h"
#include "platform/linux/desktop/FdoNotificationCenterClient.h"
#include "platform/linux/desktop/LogindSleepWatch.h"

#include <memory>
#include <optional>
#include <string>

namespace qm {

// Everything the launch makes, kept for the life of the process.
struct DesktopApp::Parts {
  std::shared_ptr<platform::LinuxClocks> clocks = platform::LinuxClocks::shared();
  AppClock appClock{clocks};
  std::string home;
  platform::AppUserFolders folders;
  std::string bundlePath;
  // Where the program this process runs was installed when it started; and,
  // once another program is installed there, the one to start at the quit.
  std::string startedFrom;
  std::optional<std::string> restartInto;
  // Opens the program running and the one at startedFrom to compare them.
  platform::LinuxOpenedFiles programFiles;
  std::shared_ptr<platform::JsonFileUserDefaults> defaults;
  std::shared_ptr<dispatch::SerialQueue> main;
  std::shared_ptr<dispatch::SerialQueue> worker;
  platform::PosixCommandRunner commands;
  std::shared_ptr<platform::SystemdServiceControl> services;
  std::unique_ptr<platform::PkexecAdminRunner> admin;
  platform::LocalCrashReporter crashReporter;
  std::shared_ptr<platform::Updater> updater;

  std::shared_ptr<AppAlertPresenter> alerts;
  std::shared_ptr<DaemonClient> daemonClient;
  std::shared_ptr<RemovalShellController> removalShell;
  std::shared_ptr<DaemonInstallFlight> installFlight;
  std::shared_ptr<FilterManager> filterManager;
  std::unique_ptr<WebViewWindow> window;
  std::unique_ptr<WebInspectorSwitch> inspector;
  std::unique_ptr<platform::LogindSleepWatch> inspectorWakeWatch;

  std::shared_ptr<StatusMenu> menu;
  std::shared_ptr<MenuBarActions> menuActions;
  std::unique_ptr<AppIndicatorStatusItem> statusItem;
  std::shared_ptr<MenuBarController> poll;
  std::shared_ptr<DaemonUpdateOffer> updateOffer;

  std::shared_ptr<platform::FdoNotificationCenterClient> notificationClient;
  std::shared_ptr<NotificationHelper> notifications;
  std::unique_ptr<StatusNotices> statusNotices;
  std::shared_ptr<LockInAppReporter> lockIn;

  std::shared_ptr<DeviceSetupActions> deviceSetup;
  std::unique_ptr<LaunchFilterEvaluation> launchFilter;
  std::shared_ptr<DeviceSetupLinkRouter> linkRouter;
  std::unique_ptr<WebBridgeAttachment> bridge;

  std::shared_ptr<AppLaunch> launch;
  bool quitting = false;
  unsigned logoutInhibitCookie = 0;
};

} // namespace qm

namespace qm {

// The set-up offers the menu shows, from the coordinator's availability.
DeviceSetupMenuLines::Offers setupOffers(const DeviceSetupAvailability &available);

// The desktop's preferred languages, without "C".
std::vector<std::string> desktopSystemLanguages();

} // namespace qm
