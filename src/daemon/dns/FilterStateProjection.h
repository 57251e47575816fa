#pragma once

#include "daemon/core/BlockingState.h"
#include "daemon/core/EnforcementDecision.h"
#include "daemon/dns/FilterState.h"
#include "daemon/dns/FilterStatePublisher.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qm {

// The blocking state as the content filter is to enforce it.
namespace FilterStateProjection {

// Pure: the unstamped filter state of a decision, the floor hosts and the
// state's last known floor addresses (both published sorted). The decision's
// lists move into the result: a policy's thousands of names are not copied.
FilterState project(EnforcementDecision decision, const std::set<std::string> &floorHosts,
                    const std::vector<std::string> &floorIPs);

// Reads the outage-release gate, builds the decision and the floor of the
// state and publishes the result into the directory holding `statePath`.
// Never fails outward: the publisher and the writer report their own
// failures.
void writeFilterState(const BlockingState &state, const std::string &statePath,
                      FilterStatePublisher &publisher);

// What BlockingState::save runs before it writes state.json.
BlockingState::FilterProjection
filterProjection(std::shared_ptr<FilterStatePublisher> publisher = FilterStatePublisher::shared());

} // namespace FilterStateProjection
} // namespace qm
