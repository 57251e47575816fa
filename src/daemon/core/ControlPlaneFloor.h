#pragma once

#include "daemon/beacons/BeaconEndpoint.h"
#include "daemon/beacons/BeaconKeys.h"
#include "daemon/core/DaemonMode.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::ControlPlaneFloor {

// Host names blocking must never cut off: our backend, the outage beacons, a
// few platform services, purchases, sign-in and our web site. The filter
// exempts them and their last known addresses.

// The built-in hosts (lower case, no scheme, port or path).
const std::set<std::string> &staticFloor();

// The groups the built-in hosts come in; no host is in two.
enum class Group {
  backend,          // our API and the outage beacons, production and staging
  platformServices, // what the desktop itself needs: connectivity check, time
  purchases,
  signIn,
  website,
};

// The built-in hosts of one group.
std::set<std::string> groupHosts(Group group);

// The backend API host of the run mode: production in prod, staging in dev.
std::string builtInApiHost(DaemonMode mode);

// The set of floor hosts the resolver and the filter projection take.
struct Inputs {
  std::set<std::string> hosts;

  bool operator==(const Inputs &) const = default;
};

// The static floor, the host of `apiBaseURL` (the mode's built-in API host when
// it is absent, does not parse or has no host) and the host of each beacon URL
// that parses and has one, all lower-cased.
std::set<std::string> hosts(const std::optional<std::string> &apiBaseURL,
                            const std::vector<std::string> &beaconURLs,
                            DaemonMode mode = DaemonMode::current());

// hosts() over the verdict URLs of the given endpoints.
Inputs inputs(const std::optional<std::string> &apiBaseURL,
              const std::vector<BeaconEndpoint> &beaconEndpoints,
              DaemonMode mode = DaemonMode::current());

// Staging beacons for a dev daemon, production otherwise.
BeaconKeys::Env beaconEnvironment(DaemonMode mode);

// The built-in beacon endpoints of the run mode's beacon environment.
std::vector<BeaconEndpoint> beaconEndpoints(DaemonMode mode = DaemonMode::current());

} // namespace qm::ControlPlaneFloor
