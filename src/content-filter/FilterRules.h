#pragma once

#include "extension-support/DomainSet.h"
#include "extension-support/FilterEnforcementState.h"
#include "extension-support/LenientJson.h"
#include "extension-support/MeteredNetworkPolicy.h"

#include <memory>
#include <string>
#include <unordered_set>

namespace qm {

// A filter state made ready for the per-flow decision: its domain lists as
// hash sets, its exact-text address lists as hash sets. Built once per decoded
// file and shared by every flow decided with it.
struct FilterRules {
  FilterEnforcementState state;
  DomainSet blockedDomains;
  DomainSet meteredDomains;
  DomainSet floorHosts;
  MeteredNetworkPolicy::PrefixSet meteredPrefixes;
  std::unordered_set<std::string> blockedIPs;
  std::unordered_set<std::string> floorIPs;

  static std::shared_ptr<const FilterRules> prepare(FilterEnforcementState state);
  // The same rules under another lease: the prepared lists are copied, not
  // built again.
  static std::shared_ptr<const FilterRules> withLease(const FilterRules &rules,
                                                      const LenientJson::Lease &lease);
  // The state that enforces nothing.
  static std::shared_ptr<const FilterRules> empty();
};

} // namespace qm
