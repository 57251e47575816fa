#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace qm {

// The quorum the outage release needs: which beacons must vouch and how many
// of them. The chains, up beacons, lease and boot id it gathers are the
// beacon polling's; they start empty.
struct BeaconLease {
  std::set<std::string> requiredBeacons;
  int quorum = 1;
  std::set<std::string> upBeacons;
  std::optional<double> leaseUntil;
  std::optional<std::string> bootId;

  // The configured quorum clamped to between 1 and the number of required
  // beacons (1 when none are required).
  static BeaconLease make(std::set<std::string> required, int configuredQuorum) {
    BeaconLease lease;
    const int count = std::max<int>(1, static_cast<int>(required.size()));
    lease.quorum = std::clamp(configuredQuorum, 1, count);
    lease.requiredBeacons = std::move(required);
    return lease;
  }
};

} // namespace qm
