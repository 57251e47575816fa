#pragma once

#include <optional>

namespace qm::DeviceSetupNavigation {

// Device-setup links from outside are taken at most once per 2 s of system
// uptime.
struct Throttle {
  static constexpr double kSpacingSeconds = 2.0;
  static constexpr const char *kThrottledLogLine = "[URLScheme] open/device-setup throttled";

  std::optional<double> lastAcceptedAt;

  // Whether a link arriving at `uptimeSeconds` may proceed; records the time
  // when it does. A clock that went backwards never blocks a link.
  bool accept(double uptimeSeconds);

  bool operator==(const Throttle &) const = default;
};

} // namespace qm::DeviceSetupNavigation
