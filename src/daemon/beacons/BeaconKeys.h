#pragma once

#include "daemon/beacons/BeaconEndpoint.h"

#include <vector>

namespace qm::BeaconKeys {

// Beacon environment: staging for a dev daemon, production otherwise.
enum class Env { production, staging };

// The built-in endpoints of an environment (one each).
std::vector<BeaconEndpoint> endpoints(Env environment);

} // namespace qm::BeaconKeys
