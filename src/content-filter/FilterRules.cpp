#include "content-filter/FilterRules.h"

namespace qm {

std::shared_ptr<const FilterRules> FilterRules::prepare(FilterEnforcementState state) {
  auto rules = std::make_shared<FilterRules>();
  rules->blockedDomains = DomainSet(state.blockedDomains);
  rules->meteredDomains = DomainSet(state.meteredDomains);
  rules->floorHosts = DomainSet(state.controlPlaneFloorHosts);
  rules->meteredPrefixes = MeteredNetworkPolicy::PrefixSet(state.meteredIPPrefixes);
  rules->blockedIPs.insert(state.blockedIPs.begin(), state.blockedIPs.end());
  rules->floorIPs.insert(state.controlPlaneFloorIPs.begin(), state.controlPlaneFloorIPs.end());
  rules->state = std::move(state);
  return rules;
}

std::shared_ptr<const FilterRules> FilterRules::withLease(const FilterRules &rules,
                                                          const LenientJson::Lease &lease) {
  auto renewed = std::make_shared<FilterRules>(rules);
  renewed->state.leaseBootSessionUUID = lease.bootSessionUUID;
  renewed->state.leaseUntilUptimeNs = lease.untilUptimeNs;
  return renewed;
}

std::shared_ptr<const FilterRules> FilterRules::empty() {
  static const std::shared_ptr<const FilterRules> rules = prepare({});
  return rules;
}

} // namespace qm
