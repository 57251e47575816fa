#pragma once

#include "extension-support/DaemonLeaseClock.h"
#include "extension-support/DaemonLeasePolicy.h"
#include "extension-support/DomainSet.h"
#include "extension-support/FilterEnforcementState.h"
#include "extension-support/LenientJson.h"
#include "extension-support/MeteredNetworkPolicy.h"
#include "extension-support/MeteredPeekCapture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace qm {

// A filter state made ready for the per-flow decision: its domain lists as
// hash sets, its exact-text address lists as hash sets. Built once per decoded
// file and shared by every flow decided with it.
struct FilterRules {
  // What one decoded file holds besides its lease, never changed once built.
  // Every lease the rules are held under shares it, so a renewal copies a
  // lease and not a hundred thousand names.
  struct Lists {
    // Without its lease: the lease in force is the rules' own.
    FilterEnforcementState state;
    DomainSet blockedDomains;
    DomainSet meteredDomains;
    DomainSet floorHosts;
    MeteredNetworkPolicy::PrefixSet meteredPrefixes;
    std::unordered_set<std::string> blockedIPs;
    std::unordered_set<std::string> floorIPs;
  };
  std::shared_ptr<const Lists> lists;
  std::optional<std::string> leaseBootSessionUUID;
  std::optional<std::uint64_t> leaseUntilUptimeNs;

  DaemonLeasePolicy::Verdict leaseVerdict(const DaemonLeaseClock &clock) const;
  // The metered names and the floor under the rules' lease.
  MeteredPeekCapture peekCapture() const;

  static std::shared_ptr<const FilterRules> prepare(FilterEnforcementState state);
  // The same rules under another lease: the lists are shared, not copied.
  static std::shared_ptr<const FilterRules> withLease(const FilterRules &rules,
                                                      const LenientJson::Lease &lease);
  // The state that enforces nothing.
  static std::shared_ptr<const FilterRules> empty();
};

} // namespace qm
