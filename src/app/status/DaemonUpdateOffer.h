#pragma once

#include "app/device-setup/DaemonUpgradePolicy.h"
#include "app/health/DaemonHealth.h"
#include "app/health/DeviceSetupAction.h"
#include "app/shell/AppAlertPresenter.h"
#include "app/status/DeviceSetupMenuLines.h"
#include "base/log/LogLine.h"

#include <functional>
#include <memory>
#include <optional>

namespace qm {

// The prompt to update the blocking service when the app ships a newer one:
// offered after a poll decides on an upgrade, at most once while the app
// runs (unless the daemon's state was not decidable when the user said
// "Update Now"), never during onboarding, a removal or an install, and
// withdrawn when any of those begins. Main thread only.
class DaemonUpdateOffer : public std::enable_shared_from_this<DaemonUpdateOffer> {
public:
  struct Env {
    std::shared_ptr<AppAlertPresenter> alerts;
    // The daemon replied and its removal is under way.
    std::function<bool()> removalInProgress;
    // None while device setup cannot tell yet.
    std::function<std::optional<bool>()> onboardingActive;
    std::function<bool()> installInFlight;
    std::function<DeviceSetupMenuLines::Offers()> offers;
    std::function<DaemonHealth::State::Kind()> daemonState;
    std::function<void(DeviceSetupAction)> perform;
    log::Sink log;
  };

  static std::shared_ptr<DaemonUpdateOffer> create(Env env);

  // After every successful poll.
  void offer(const DaemonUpgradePolicy::Decision &decision);
  // Device setup changed: onboarding that starts withdraws a live prompt.
  void deviceSetupChanged();
  bool shouldPresent(const DaemonUpgradePolicy::Decision &decision) const;
  void updateNow();

  bool promptShown() const { return promptShown_; }

private:
  explicit DaemonUpdateOffer(Env env) : env_(std::move(env)) {}
  void withdraw();
  void log(const std::string &line) const;

  Env env_;
  bool promptShown_ = false;
  std::optional<DaemonUpgradePolicy::Decision> lastDecision_;
};

} // namespace qm
