#pragma once

#include "app/bridge/BridgeDeviceSetup.h"
#include "app/device-setup/DaemonClient.h"
#include "app/notifications/NotificationHelper.h"
#include "app/removal/RemovalShellController.h"
#include "app/shell/DeviceSetupLinkRouter.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/LogLine.h"
#include "platform/Updater.h"
#include "platform/UserDefaults.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

// The page as the bridge sees it: where its last committed load went, and a
// way to run a script in it.
class BridgePage {
public:
  virtual ~BridgePage() = default;
  virtual std::optional<std::string> committedURI() const = 0;
  virtual void evaluate(const std::string &script) = 0;
};

// An application the user chose in the picker.
struct PickedApp {
  std::string bundleId; // the app identity the daemon's app rules use
  std::string name;
  std::optional<std::string> iconDataURL;
};

// The two-way road between the web app and the app: routes the trusted
// page's messages by type to the daemon client, device setup, the removal
// view, notifications, the updater and the user defaults, and posts the
// answers and changes back as window events, only while a trusted page is
// committed. Main thread only; work that leaves it comes back before it
// touches the page or the defaults.
class WebViewBridge : public std::enable_shared_from_this<WebViewBridge> {
public:
  struct Env {
    std::shared_ptr<DaemonClient> daemonClient;
    std::shared_ptr<BridgeDeviceSetup> deviceSetup;
    std::shared_ptr<RemovalShellController> removalShell;
    std::shared_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<platform::Updater> updater; // none when the app has no updater
    std::string appVersion;
    std::shared_ptr<dispatch::SerialQueue> main;
    log::Sink log;
    // The notification permission: read it, or ask for it while undecided.
    std::function<void(bool requestPermission,
                       std::function<void(NotificationAuthorizationState)> done)>
        notificationStatus;
    // Hands an address to the desktop (the browser, the settings); false
    // when nothing took it.
    std::function<bool(const std::string &url)> openURL;
    // Starts a program (searched in PATH) with its arguments; false when it
    // could not be started. Opens the desktop's notification settings.
    std::function<bool(const std::vector<std::string> &argv)> startProgram;
    std::optional<std::string> currentDesktop; // XDG_CURRENT_DESKTOP
    // Shows the application picker; `done` gets the choice (none when
    // cancelled) on the main thread.
    std::function<void(std::function<void(std::optional<PickedApp>)> done)> showAppPicker;
  };

  static std::shared_ptr<WebViewBridge> create(Env env);

  void setPage(std::weak_ptr<BridgePage> page) { page_ = std::move(page); }
  void setLinkRouter(std::weak_ptr<DeviceSetupLinkRouter> router) {
    linkRouter_ = std::move(router);
  }

  // A trusted page's message on "quillmarch".
  void handleMessage(const nlohmann::json &body);

  // The only way to the page: the script runs while the last committed load
  // is a trusted page, else it is dropped and logged.
  void deliver(const std::string &script);

  // Navigation lifecycle of the main frame.
  void didCommitLoad();
  void didFinishLoad();
  void didFailLoad();
  void contentProcessTerminated();

  // Publications.
  void publishDeviceSetupState(bool force);
  void publishRemovalState(bool force);
  void publishNotificationStatus(bool requestPermission);
  void publishUpdaterState();
  void postNavigationPending();
  void requestOnboardingState();

  // Triggers.
  void deviceSetupDidChange();
  void removalDidChange();
  void appDidBecomeActive();
  void filterRemovalDidFinish();

  bool appPickerOpen() const { return appPickerOpen_; }

  explicit WebViewBridge(Env env);

private:
  void observeSources();
  void handleAuthToken(const nlohmann::json &body);
  void handleSetLocale(const nlohmann::json &body);
  void handlePickApp(const nlohmann::json &body);
  void forceSync();
  void sendBlockingStatus();
  void openNotificationSettings();
  void openExtensionStore();
  void removeNetworkFilter();
  void performSetupAction(DeviceSetupAction action);
  void postDeviceSetupStateNow();
  void pickApp();
  void log(const std::string &line) const;
  // Runs `work` later on the main queue while the bridge still exists.
  void later(std::function<void(WebViewBridge &)> work);

  Env env_;
  std::weak_ptr<BridgePage> page_;
  // The untrusted document whose dropped events were logged: one line for
  // each such document, not one for each event.
  std::optional<std::string> droppedLoggedFor_;
  std::weak_ptr<DeviceSetupLinkRouter> linkRouter_;
  std::optional<std::string> lastRemovalKey_;
  std::optional<std::string> lastDeviceSetupKey_;
  bool appPickerOpen_ = false;
};

} // namespace qm
