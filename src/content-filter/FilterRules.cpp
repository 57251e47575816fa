/*
 * Turns a decoded filter state into shared, read-only rules: prepare builds the lookup sets once
 * and splits off the lease, withLease pairs the same lists with a newer lease, and leaseVerdict
 * and peekCapture read the lease kept beside the lists.
 */
#include "content-filter/FilterRules.h"

#include <utility>

namespace qm {

DaemonLeasePolicy::Verdict FilterRules::leaseVerdict(const DaemonLeaseClock &clock) const {
  return DaemonLeasePolicy::evaluate(leaseBootSessionUUID, leaseUntilUptimeNs, clock);
}

MeteredPeekCapture FilterRules::peekCapture() const {
  MeteredPeekCapture capture;
  capture.meteredDomains = lists->state.meteredDomains;
  capture.floorHosts = lists->state.controlPlaneFloorHosts;
  capture.leaseBootSessionUUID = leaseBootSessionUUID;
  capture.leaseUntilUptimeNs = leaseUntilUptimeNs;
  return capture;
}

std::shared_ptr<const FilterRules> FilterRules::prepare(FilterEnforcementState state) {
  auto lists = std::make_shared<Lists>();
  // The sets are filled while the state still owns its lists; moving it into lists->state any
  // earlier would leave nothing dependable to read.
  lists->blockedDomains = DomainSet(state.blockedDomains);
  lists->meteredDomains = DomainSet(state.meteredDomains);
  lists->floorHosts = DomainSet(state.controlPlaneFloorHosts);
  lists->meteredPrefixes = MeteredNetworkPolicy::PrefixSet(state.meteredIPPrefixes);
  lists->blockedIPs.insert(state.blockedIPs.begin(), state.blockedIPs.end());
  lists->floorIPs.insert(state.controlPlaneFloorIPs.begin(), state.controlPlaneFloorIPs.end());
  auto rules = std::make_shared<FilterRules>();
  // Taken out before the state is stored: a lease until 1000 ends up here, and lists->state keeps
  // nullopt, so a renewal to 2000 leaves no stale 1000 behind.
  rules->leaseBootSessionUUID = std::exchange(state.leaseBootSessionUUID, std::nullopt);
  rules->leaseUntilUptimeNs = std::exchange(state.leaseUntilUptimeNs, std::nullopt);
  lists->state = std::move(state);
  rules->lists = std::move(lists);
  return rules;
}

std::shared_ptr<const FilterRules> FilterRules::withLease(const FilterRules &rules,
                                                          const LenientJson::Lease &lease) {
  auto renewed = std::make_shared<FilterRules>();
  renewed->lists = rules.lists;
  renewed->leaseBootSessionUUID = lease.bootSessionUUID;
  renewed->leaseUntilUptimeNs = lease.untilUptimeNs;
  return renewed;
}

std::shared_ptr<const FilterRules> FilterRules::empty() {
  // Built once, even when threads race to the first call.
  static const std::shared_ptr<const FilterRules> rules = prepare({});
  return rules;
}

} // namespace qm
