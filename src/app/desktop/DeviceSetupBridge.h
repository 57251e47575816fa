#pragma once

#include "app/bridge/BridgeDeviceSetup.h"

#include <memory>

namespace qm {

class DeviceSetupActions;
class FilterManager;
class LockInAppCoordinator;

// The device-setup coordinator as the web bridge sees it: the page's set-up
// requests go through the coordinator's gate, the filter's removal through
// the filter manager, and the page's sign-in credential to the streak's
// coordinator. Main thread only.
class DeviceSetupBridge : public BridgeDeviceSetup {
public:
  DeviceSetupBridge(std::shared_ptr<DeviceSetupActions> actions,
                    std::shared_ptr<FilterManager> filterManager,
                    std::shared_ptr<LockInAppCoordinator> lockIn);

  void addObserver(std::function<void()> observer) override;
  void setOnboardingActive(std::optional<bool> active) override;
  void refreshFilterProperties() override;
  nlohmann::json pageState() override;
  void perform(DeviceSetupAction action) override;
  bool filterRemovable() override;
  bool daemonInstallInFlight() override;
  void removeFilter(std::function<void()> done) override;
  void adoptLockInCredential(const std::string &token, const std::string &deviceId) override;
  void clearLockInCredential(const std::string &reason) override;

private:
  std::shared_ptr<DeviceSetupActions> actions_;
  std::shared_ptr<FilterManager> filterManager_;
  std::shared_ptr<LockInAppCoordinator> lockIn_;
};

} // namespace qm
