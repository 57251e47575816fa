#pragma once

#include <optional>
#include <string>

namespace qm::AppPresenceObserver {

// What a verified app peer's executable says about where the app is installed.
struct PeerReading {
  // The bundle the app runs from; none when that lies on removable media or
  // in a user's Downloads folder, which do not count as installed.
  std::optional<std::string> bundlePath;
  bool operator==(const PeerReading &) const = default;
};

// The outermost ".app" folder on an absolute executable path.
std::optional<std::string> bundlePath(const std::string &executablePath);
// None when the executable lies nowhere the app can be installed or run from
// (a trash, a path that climbs, outside any bundle).
std::optional<PeerReading> reading(const std::string &executablePath);

} // namespace qm::AppPresenceObserver
