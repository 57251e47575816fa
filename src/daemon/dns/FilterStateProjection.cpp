/*
 * Turns a blocking state into the state the content filter reads and hands it to a publisher.
 * writeFilterState() gathers the directory, the outage gate, the decision and the floor, then
 * project() picks the flags and fills the lists. filterProjection() wraps this as a callback. The
 * lease is left unset here, because the publisher stamps it.
 */
#include "daemon/dns/FilterStateProjection.h"

#include "daemon/beacons/OutageReleaseGate.h"
#include "daemon/core/ControlPlaneFloor.h"

#include <algorithm>

namespace qm::FilterStateProjection {

FilterState project(EnforcementDecision decision, const std::set<std::string> &floorHosts,
                    const std::vector<std::string> &floorIPs) {
  FilterState state;
  state.schemaVersion = 1;
  // The branches are ranked: a release wins even over a base block.
  if (decision.outageRelease) {
    state.shouldBlock = false;
    state.enforce = false;
  } else if (decision.baseShouldBlock || !decision.hardDomains.empty()) {
    state.shouldBlock = true;
    state.enforce = true;
  } else if (!decision.hardApps.empty() || !decision.meteredIPPrefixes.empty()) {
    // Apps or metered prefixes alone need enforcement without general blocking.
    state.shouldBlock = false;
    state.enforce = true;
  } else {
    state.shouldBlock = false;
    state.enforce = !decision.meteredDomains.empty();
  }
  // The flags above read these lists, so the moves must come after them.
  state.blockedDomains = std::move(decision.hardDomains);
  state.blockedIPs = std::move(decision.blockedIPs);
  state.meteredIPPrefixes = std::move(decision.meteredIPPrefixes);
  state.meteredDomains = std::move(decision.meteredDomains);
  state.controlPlaneFloorHosts.assign(floorHosts.begin(), floorHosts.end());
  state.controlPlaneFloorIPs = floorIPs;
  // The set already yields its hosts in order, but the addresses need sorting. The publisher
  // compares encodings to skip unchanged states, so a mere reordering would otherwise count as a
  // change.
  std::sort(state.controlPlaneFloorIPs.begin(), state.controlPlaneFloorIPs.end());
  return state;
}

void writeFilterState(const BlockingState &state, const std::string &statePath,
                      FilterStatePublisher &publisher) {
  // "/a/b/state.json" gives "/a/b", "/state.json" gives "/", and a bare "state.json" gives ".".
  const auto slash = statePath.find_last_of('/');
  const std::string directory = slash == std::string::npos ? std::string(".")
                                : slash == 0               ? std::string("/")
                                                           : statePath.substr(0, slash);
  // Read under the gate's own lock, before the publisher's lock is taken.
  const bool outageRelease = OutageReleaseGate::active();
  EnforcementDecision decision(state, outageRelease);
  const auto floor =
      ControlPlaneFloor::inputs(state.apiBaseUrl, ControlPlaneFloor::beaconEndpoints());
  publisher.publish(project(std::move(decision), floor.hosts,
                            state.resolvedFloorIPs.value_or(std::vector<std::string>{})),
                    directory);
}

BlockingState::FilterProjection filterProjection(std::shared_ptr<FilterStatePublisher> publisher) {
  // The captured pointer keeps the publisher alive as long as the callback; it must not be null.
  return [publisher](const BlockingState &state, const std::string &statePath) {
    writeFilterState(state, statePath, *publisher);
  };
}

} // namespace qm::FilterStateProjection
