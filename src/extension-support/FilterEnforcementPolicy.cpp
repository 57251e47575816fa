/*
 * Picks one candidate state, tests its lease against the clock and returns a copy of it or an
 * empty state.
 */
#include "extension-support/FilterEnforcementPolicy.h"

namespace qm::FilterEnforcementPolicy {

FilterEnforcementState resolve(const std::optional<FilterEnforcementState> &fresh,
                               const std::optional<FilterEnforcementState> &lastGood,
                               const DaemonLeaseClock &clock) {
  // Chosen before any lease is examined, so lapsed fresh state never falls through.
  const auto &candidate = fresh ? fresh : lastGood;
  if (!candidate) {
    return {};
  }
  if (candidate->leaseVerdict(clock) == DaemonLeasePolicy::Verdict::live) {
    return *candidate;
  }
  return {};
}

} // namespace qm::FilterEnforcementPolicy
