#pragma once

#include "app/device-setup/DaemonInstallFlight.h"
#include "app/health/FilterManager.h"
#include "app/health/FilterPropertiesReader.h"
#include "app/setup/DeviceSetupActions.h"
#include "app/setup/NativeMessagingPolicy.h"
#include "app/status/MenuBarController.h"
#include "platform/Clocks.h"
#include "platform/NotificationCenterClient.h"
#include "platform/ServiceControl.h"
#include "platform/UserDefaults.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// What the launch hands device setup: its queues, clocks and the app's other
// long-lived objects, with the platform's real implementations behind them.
struct DeviceSetupParts {
  std::shared_ptr<dispatch::SerialQueue> main;
  // A utility queue for the service manager's reads.
  std::shared_ptr<dispatch::SerialQueue> background;
  // "com.corvanta.sysext-submit": the filter's properties requests.
  std::shared_ptr<dispatch::SerialQueue> propertiesSubmit;
  // App-clock seconds.
  std::function<double()> appClock;
  std::shared_ptr<const platform::Clocks> clocks;
  std::shared_ptr<platform::ServiceControl> services;
  // The content-filter manager; its activations are told to the streak.
  std::shared_ptr<FilterManager> filterManager;
  std::shared_ptr<DeviceSetupLockIn> lockIn;
  std::shared_ptr<NotificationHelper> notifications;
  std::shared_ptr<platform::NotificationCenterClient> notificationCenter;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::vector<std::string> systemLanguages;
  std::optional<ExtensionVersionOrder::Version> bundledExtension;
  std::string daemonProgram = DaemonInstallRequest::Paths{}.installedProgram;
  std::string daemonUnit = "com.corvanta.daemon.service";
  std::string extensionIdentifier = "com.corvanta.QuillmarchMac.Sievelark";
  log::Sink log;
};

// The coordinator's environment over the real parts: the service's switch is
// the daemon unit's enabled state (a failed read is no reading), the program
// check looks at the installed daemon, the filter's properties come from its
// unit, and instants go to lock-in on the continuous clock.
DeviceSetupActions::Env productionDeviceSetupEnv(const DeviceSetupParts &parts);

// Creates the coordinator and hooks it to the filter manager's activations.
std::shared_ptr<DeviceSetupActions> startDeviceSetup(const DeviceSetupParts &parts);

// The actions as this system carries them out: the administrator install
// through the install flight (a success starts the daemon's startup grace),
// the filter's activation through its manager (a finished one marks it
// enabled). The filter has no settings page here, so that action only logs.
DeviceSetupActions::Handlers deviceSetupHandlers(const std::shared_ptr<DeviceSetupActions> &actions,
                                                 std::shared_ptr<DaemonInstallFlight> flight,
                                                 std::shared_ptr<FilterManager> filterManager,
                                                 DaemonInstallRequest::Paths paths = {},
                                                 log::Sink log = {});

// Feeds the status poll's device-setup seams from the coordinator; each
// filter-configuration reading, once recorded, runs `filterConfigurationRecorded`.
void connectStatusPoll(MenuBarController::Env &poll,
                       const std::shared_ptr<DeviceSetupActions> &actions,
                       std::function<void()> filterConfigurationRecorded = {});

// Registers the native host with the user's browsers from the running app;
// `daemonInstalled` says whether the daemon's program exists (launch), none
// means the user just asked for an install or update (tap).
int registerNativeMessaging(const std::string &home, std::optional<bool> daemonInstalled,
                            log::Sink log);

} // namespace qm
