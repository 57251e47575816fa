#pragma once

#include "app/health/DaemonHealth.h"
#include "app/health/DeviceSetupAction.h"
#include "app/health/FilterHealth.h"
#include "base/json/Json.h"

#include <optional>
#include <string>

namespace qm {

// The page's view of device set-up: the daemon, the filter and the actions it
// may offer. `filter` already carries the filter manager's approval flag;
// `bundledExtension` is the version of the filter the app ships; times are
// app-clock seconds.
json::Json
deviceSetupPageState(const DaemonHealth &daemon, const FilterHealth &filter,
                     const std::optional<ExtensionVersionOrder::Version> &bundledExtension,
                     bool upgradeHeld, double now);

// The actions the page may offer, and the gate lets through, by the same rules.
DeviceSetupAvailability
deviceSetupAvailability(const DaemonHealth &daemon, const FilterHealth &filter,
                        const std::optional<ExtensionVersionOrder::Version> &bundledExtension,
                        bool upgradeHeld, double now);

// The page state without its observation ages, as compact JSON with sorted
// keys: states that differ only in age share a key, so they are not re-posted.
std::optional<std::string> deviceSetupStateKey(const json::Json &pageState);

// The script that posts the page state to the page.
std::optional<std::string> deviceSetupStateScript(const json::Json &pageState);

// Seconds as whole milliseconds, halves away from zero.
std::int64_t roundedMilliseconds(double seconds);

} // namespace qm
