#pragma once

#include <optional>
#include <string_view>

namespace qm::DeviceSetupNavigation {

// The app's own URL scheme.
inline constexpr std::string_view kAppScheme = "corvanta";

// "<scheme>://open/device-setup": scheme and host in any case, the path
// exactly (one trailing "/" allowed), no user, password or port; query and
// fragment do not matter.
bool isDeviceSetupLink(std::string_view url, std::string_view scheme = kAppScheme);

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
