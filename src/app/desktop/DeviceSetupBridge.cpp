/*
 * Forwards the page's requests to the set-up actions, the filter manager and the lock-in
 * coordinator. It stores no state besides the three shared pointers, so each answer is read from
 * the actions at the time of the call. The actions and the filter manager are used without a null
 * check and must be given; the lock-in coordinator may be null, and credential calls then do
 * nothing.
 */
#include "app/desktop/DeviceSetupBridge.h"

#include "app/health/FilterManager.h"
#include "app/lock-in/LockInAppCoordinator.h"
#include "app/setup/DeviceSetupActions.h"

namespace qm {

DeviceSetupBridge::DeviceSetupBridge(std::shared_ptr<DeviceSetupActions> actions,
                                     std::shared_ptr<FilterManager> filterManager,
                                     std::shared_ptr<LockInAppCoordinator> lockIn)
    : actions_(std::move(actions)), filterManager_(std::move(filterManager)),
      lockIn_(std::move(lockIn)) {}

void DeviceSetupBridge::addObserver(std::function<void()> observer) {
  actions_->addObserver(std::move(observer));
}

void DeviceSetupBridge::setOnboardingActive(std::optional<bool> active) {
  actions_->setOnboardingActive(active);
}

void DeviceSetupBridge::refreshFilterProperties() { actions_->refreshFilterProperties(); }

nlohmann::json DeviceSetupBridge::pageState() { return actions_->pageState(); }

void DeviceSetupBridge::perform(DeviceSetupAction action) { (void)actions_->perform(action); }

bool DeviceSetupBridge::filterRemovable() { return actions_->filterRemovable(); }

bool DeviceSetupBridge::daemonInstallInFlight() { return actions_->daemon().installInFlight; }

void DeviceSetupBridge::removeFilter(std::function<void()> done) {
  // The bool result is dropped, so done means that the removal has ended, not that it succeeded.
  // An empty done is allowed.
  filterManager_->remove([done = std::move(done)](bool) {
    if (done) {
      done();
    }
  });
}

void DeviceSetupBridge::adoptLockInCredential(const std::string &token,
                                              const std::string &deviceId) {
  if (lockIn_) {
    lockIn_->adoptCredential(token, deviceId);
  }
}

void DeviceSetupBridge::clearLockInCredential(const std::string &reason) {
  if (lockIn_) {
    lockIn_->clearCredential(reason);
  }
}

} // namespace qm
