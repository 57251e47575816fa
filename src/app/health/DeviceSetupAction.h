#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qm {

// The set-up steps the device-setup page and the menu can ask for.
enum class DeviceSetupAction { installDaemon, updateDaemon, activateFilter, openFilterSettings };

inline constexpr std::array<DeviceSetupAction, 4> kDeviceSetupActions = {
    DeviceSetupAction::installDaemon, DeviceSetupAction::updateDaemon,
    DeviceSetupAction::activateFilter, DeviceSetupAction::openFilterSettings};

// "setup_install_daemon", "setup_update_daemon", "setup_activate_filter",
// "setup_open_filter_settings".
std::string_view rawValue(DeviceSetupAction action);
// Only those four exact texts.
std::optional<DeviceSetupAction> deviceSetupActionFromRaw(std::string_view text);

// Which actions the page may offer now; the gate refuses the others.
struct DeviceSetupAvailability {
  bool installDaemon = false;
  bool updateDaemon = false;
  bool activateFilter = false;
  bool openFilterSettings = false;

  bool allows(DeviceSetupAction action) const;
  bool operator==(const DeviceSetupAvailability &) const = default;
};

} // namespace qm
