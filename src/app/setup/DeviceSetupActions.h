#pragma once

#include "app/device-setup/DaemonError.h"
#include "app/health/DaemonHealth.h"
#include "app/health/DeviceSetupAction.h"
#include "app/health/DeviceSetupActionGate.h"
#include "app/health/FilterHealth.h"
#include "app/health/FilterHealthReport.h"
#include "app/health/FilterManagerReducer.h"
#include "app/health/FilterPropertiesReader.h"
#include "app/notifications/NotificationHelper.h"
#include "app/setup/DeviceSetupLockIn.h"
#include "app/setup/OffNoticeTracker.h"
#include "base/dispatch/SerialQueue.h"
#include "base/json/Json.h"
#include "base/log/LogLine.h"
#include "platform/NotificationCenterClient.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// How a daemon or filter state reads as a component reading: only running is
// on, only switched off by the user is off; everything else says nothing.
namespace DeviceSetupReadings {
ComponentReading daemonReading(DaemonHealth::State::Kind kind);
ComponentReading filterReading(FilterHealth::FilterState state);
} // namespace DeviceSetupReadings

// The app's one coordinator of device setup. It keeps what the app has seen
// of the blocking service and the content filter, answers which set-up
// actions the user may take, runs them through the handlers the menu bar
// installs, gives the lock-in streak a reading of each component after every
// change, posts the switched-off notices, builds the filter health report of
// each status request, and tells its observers whenever anything changed.
// Main queue only; the background-item read alone runs on its own queue.
class DeviceSetupActions : public std::enable_shared_from_this<DeviceSetupActions> {
public:
  // How actions are carried out; installed as a whole by the menu bar.
  struct Handlers {
    std::function<void(std::function<void(bool succeeded)>)> installDaemon;
    std::function<void(std::function<void(const FilterActivationOutcome &)>)> activateFilter;
    std::function<void()> openFilterSettings;
  };

  struct Env {
    std::shared_ptr<dispatch::SerialQueue> main;
    // Runs the background-item read, which may block on the service manager.
    std::shared_ptr<dispatch::SerialQueue> background;
    // App-clock seconds.
    std::function<double()> now;
    // The raw monotonic clock the daemon and lock-in read, nanoseconds.
    std::function<std::uint64_t()> rawNowNs;
    // An app-clock instant on that clock; none when it cannot be converted.
    std::function<std::optional<std::uint64_t>(double)> monotonicNanos;
    // Whether the daemon's service waits for the user to switch it back on;
    // none when the service manager could not be read (that is no reading,
    // never "switched off"). Runs on `background`.
    std::function<std::optional<bool>()> readBackgroundItem;
    // Whether the daemon's installed program exists.
    std::function<bool()> daemonProgramExists;
    // The content-filter manager as it stands now.
    std::function<FilterManagerReducer::State()> filterManagerState;
    // An activation of this app waits for the user's approval.
    std::function<bool()> filterAwaitingApproval;
    std::optional<ExtensionVersionOrder::Version> bundledExtension;
    std::string extensionIdentifier;
    std::shared_ptr<FilterPropertiesReader> propertiesReader;
    std::shared_ptr<DeviceSetupLockIn> lockIn;
    std::shared_ptr<NotificationHelper> notifications;
    // The notification centre's authorization, read on the main queue.
    std::function<platform::NotificationAuthorizationStatus()> notificationStatus;
    std::shared_ptr<platform::UserDefaults> defaults;
    // The app's language choice followed by the system's.
    std::function<std::vector<std::string>()> preferredLanguages;
    log::Sink log;
  };

  // A filter activation ended this recently still counts as the app's own
  // change of the filter.
  static constexpr double kActivationSettleSeconds = 30;
  // The filter properties a caller may still act on.
  static constexpr double kPropertiesFreshSeconds = 300;

  static std::shared_ptr<DeviceSetupActions> create(Env env);
  DeviceSetupActions(const DeviceSetupActions &) = delete;
  DeviceSetupActions &operator=(const DeviceSetupActions &) = delete;

  // Hooks, each set once by its owner after construction.
  void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
  std::function<void()> onFilterPropertiesRead;
  std::function<void(DeviceSetupAction)> onSetupTap;
  // Called in registration order after every change; never removed.
  void addObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

  // Inputs: each changes the stored observation, re-evaluates, then notifies.
  void recordLaunchCheck(DaemonHealth::LaunchCheck result);
  void recordPollSuccess(const std::optional<std::string> &version, double at);
  void recordPollFailure(const DaemonError &error, double at);
  void beginStartupGrace();
  void setUpgradeHeld(bool held);
  void recordFilterConfig(bool enabled, bool awaitingApproval, double at);
  void recordFilterConfigFailure(bool awaitingApproval, double at);
  // The status poll's reading of the filter's configuration, through the
  // properties reader (off the main queue); `recorded` runs once the reading
  // or its failure is recorded, and not when the coordinator is gone.
  void readFilterConfiguration(std::function<void()> recorded);
  void noteFilterEnabled();
  void refreshFilterProperties();
  void setOnboardingActive(std::optional<bool> active);
  // The app came to the front: read the filter's properties at once.
  void appDidBecomeActive();
  // The filter manager's account of one of its activations.
  void forwardActivationLifecycle(const FilterActivationLifecycleEvent &event);

  // Queries.
  DeviceSetupAvailability availableActions() const;
  bool filterRemovable() const;
  json::Json pageState() const;
  FilterHealth::FreshProperties freshFilterProperties() const;
  std::vector<OffNoticeComponent> lockInCoveredComponents() const;
  bool noticeUndeliverable() const { return noticeUndeliverable_; }

  DeviceSetupActionGate::Decision perform(DeviceSetupAction action);

  json::Json makeFilterHealthReport();
  void handleFilterHealthResult(const std::optional<std::string> &result);

  // The switched-off notices' view of a component.
  ComponentObservation noticeReading(OffNoticeComponent component) const;
  // The lock-in streak's view of a component.
  ComponentObservation lockInReading(OffNoticeComponent component) const;

  // For the launch and the menu: what is known, as it stands.
  const DaemonHealth &daemon() const { return daemon_; }
  const FilterHealth &storedFilter() const { return storedFilter_; }
  const DeviceSetupActionGate &gate() const { return gate_; }
  const OffNoticeTracker &offNotices() const { return offNotices_; }
  bool upgradeHeld() const { return upgradeHeld_; }
  std::optional<bool> onboardingActive() const { return onboardingActive_; }
  bool backgroundItemReadInFlight() const { return backgroundItemReadInFlight_; }

private:
  explicit DeviceSetupActions(Env env);

  void notify();
  void reevaluate();
  void changed();
  FilterHealth filterEvaluation() const;
  DaemonHealth::State daemonState() const;
  void recordLockInReading(OffNoticeComponent component);
  std::optional<std::uint64_t> blockingServiceOffSince() const;
  std::optional<LockInFilterSnapshot> filterSnapshot(double now) const;
  void refreshNoticeDeliverability();

  void checkBackgroundItemApproval();
  void applyBackgroundItemStatus(std::optional<bool> requiresApproval, double startedAt);
  void refreshPropertiesIfDue();
  void readProperties();
  void applyPropertiesRead(const FilterPropertiesReader::Answer &answer, double at);
  void finishDaemonInstall(bool succeeded);
  void finishFilterActivation(const FilterActivationOutcome &outcome);

  // Switched-off notices (DeviceSetupActionsNotices.cpp).
  void postSwitchedOffNotice(OffNoticeComponent component);
  bool ownDaemonWork(double now) const;

  void logLine(const std::string &line) const;

  Env env_;
  std::optional<Handlers> handlers_;
  std::optional<bool> onboardingActive_;
  DaemonHealth daemon_;
  bool upgradeHeld_ = false;
  FilterHealth storedFilter_;
  DeviceSetupActionGate gate_;
  std::vector<std::function<void()>> observers_;
  FilterHealthReportSequence reportSequence_;
  bool backgroundItemReadInFlight_ = false;
  OffNoticeTracker offNotices_;
  bool noticeUndeliverable_ = false;
  bool graceWasActive_ = false;
};

} // namespace qm
