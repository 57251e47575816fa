/*
 * Copies the lists to enforce out of a blocking state, or leaves them all empty under an outage
 * release; the release flag and the state's shouldBlock are recorded either way.
 */
#include "daemon/core/EnforcementDecision.h"

#include "daemon/core/BlockingState.h"

namespace qm {

EnforcementDecision::EnforcementDecision(const BlockingState &state, bool release)
    : outageRelease(release), baseShouldBlock(state.shouldBlock) {
  if (release) {
    return;
  }
  hardDomains = state.effectiveHardDomains();
  hardApps = state.effectiveHardApps();
  blockedIPs = state.resolvedIPs;
  meteredIPPrefixes = state.meteredIPPrefixes.value_or(std::vector<std::string>{});
  meteredDomains = state.meteredDomains.value_or(std::vector<std::string>{});
}

} // namespace qm
