/*
 * Keeps the metered and floor lists, together with their lease, as they stood when a peek began,
 * and judges the server name by them later. The lists count only while the lease they came with is
 * live; otherwise the current state is asked for once and held to the same test.
 */
#include "extension-support/MeteredPeekCapture.h"

#include "extension-support/DaemonLeasePolicy.h"
#include "extension-support/DomainSet.h"

namespace qm {

MeteredPeekCapture::MeteredPeekCapture(const FilterEnforcementState &state)
    : meteredDomains(state.meteredDomains), floorHosts(state.controlPlaneFloorHosts),
      leaseBootSessionUUID(state.leaseBootSessionUUID),
      leaseUntilUptimeNs(state.leaseUntilUptimeNs) {}

bool MeteredPeekCapture::isLive(const DaemonLeaseClock &clock) const {
  return DaemonLeasePolicy::isLive(leaseBootSessionUUID, leaseUntilUptimeNs, clock);
}

MeteredNetworkPolicy::MeteredSNIVerdict
MeteredPeekCapture::verdict(std::optional<std::string_view> sni, TLSRecordStatus recordStatus,
                            std::int64_t bytesSeen, std::int64_t byteCap,
                            const DaemonLeaseClock &clock,
                            const std::function<MeteredPeekCapture()> &current) const {
  // The QUIC argument is fixed to false, so only the name, the record status and the byte count
  // decide.
  auto judge = [&](const std::vector<std::string> &metered, const std::vector<std::string> &floor) {
    return MeteredNetworkPolicy::sniGatedVerdict(sni, recordStatus, false, bytesSeen, byteCap,
                                                 DomainSet(metered), DomainSet(floor));
  };
  if (isLive(clock)) {
    return judge(meteredDomains, floorHosts);
  }
  // current() is called only once the captured lease has lapsed. Its lists are used with its own
  // lease, never mixed with the captured ones.
  const MeteredPeekCapture now = current();
  if (now.isLive(clock)) {
    return judge(now.meteredDomains, now.floorHosts);
  }
  // With neither lease live, no list is in force and the flow passes, even without a server name.
  return MeteredNetworkPolicy::MeteredSNIVerdict::allow;
}

} // namespace qm
