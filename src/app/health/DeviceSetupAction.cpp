/*
 * Turns set-up actions into their texts and back, and looks up whether an action is on offer. The
 * way back compares against rawValue() for each entry of kDeviceSetupActions, so a new action
 * needs a place in that array as well as in both switches.
 */
#include "app/health/DeviceSetupAction.h"

namespace qm {

std::string_view rawValue(DeviceSetupAction action) {
  switch (action) {
  case DeviceSetupAction::installDaemon:
    return "setup_install_daemon";
  case DeviceSetupAction::updateDaemon:
    return "setup_update_daemon";
  case DeviceSetupAction::activateFilter:
    return "setup_activate_filter";
  case DeviceSetupAction::openFilterSettings:
    return "setup_open_filter_settings";
  }
  return {};
}

std::optional<DeviceSetupAction> deviceSetupActionFromRaw(std::string_view text) {
  for (const DeviceSetupAction action : kDeviceSetupActions) {
    if (rawValue(action) == text) {
      return action;
    }
  }
  return std::nullopt;
}

bool DeviceSetupAvailability::allows(DeviceSetupAction action) const {
  switch (action) {
  case DeviceSetupAction::installDaemon:
    return installDaemon;
  case DeviceSetupAction::updateDaemon:
    return updateDaemon;
  case DeviceSetupAction::activateFilter:
    return activateFilter;
  case DeviceSetupAction::openFilterSettings:
    return openFilterSettings;
  }
  // A value outside the enum is refused.
  return false;
}

} // namespace qm
