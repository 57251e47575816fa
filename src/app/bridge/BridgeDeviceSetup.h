#pragma once

#include "app/health/DeviceSetupAction.h"

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

// What the web bridge needs of the device-setup coordinator: the page's
// set-up requests, the page state it publishes, and the lock-in credential
// the coordinator's reporter keeps. Main thread only.
class BridgeDeviceSetup {
public:
  virtual ~BridgeDeviceSetup() = default;

  // Called after every change of the coordinator's state, in order.
  virtual void addObserver(std::function<void()> observer) = 0;

  // true, false, or none for unknown.
  virtual void setOnboardingActive(std::optional<bool> active) = 0;
  virtual void refreshFilterProperties() = 0;
  virtual nlohmann::json pageState() = 0;
  virtual void perform(DeviceSetupAction action) = 0;

  // No blocking service installed and a content filter present.
  virtual bool filterRemovable() = 0;
  virtual bool daemonInstallInFlight() = 0;
  // Removes the content filter; `done` runs on the main thread afterwards.
  virtual void removeFilter(std::function<void()> done) = 0;

  virtual void adoptLockInCredential(const std::string &token, const std::string &deviceId) = 0;
  virtual void clearLockInCredential(const std::string &reason) = 0;
};

} // namespace qm
