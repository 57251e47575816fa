// Identity changes: what belongs to an old identity is wound down so the new
// one inherits none of it.
#include "daemon/core/BlockingEngine.h"

namespace qm {

void BlockingEngine::clearWebStateForIdentityChange(const std::optional<std::string> &oldToken,
                                                    double now, const std::string &reason) {
  const std::vector<WebAutoTrackSessionState> sessions =
      currentState.webSessions.value_or(std::vector<WebAutoTrackSessionState>{});
  if (lastWebMeteringOwner == "daemon") {
    ++policyGeneration;
    publishedPolicyGeneration->store(policyGeneration);
    tunnelRegistry->abortiveKillAll();
  }
  currentState.webSessions = std::vector<WebAutoTrackSessionState>{};
  if (oldToken && !sessions.empty()) {
    settleWebSessionsBestEffort(sessions, *oldToken, now, reason);
  }
  webOpeningInFlight.clear();
  webClosingInFlight.clear();
  syncedWebLeaseIds.clear();
  syncedWebReblockRequestedIds.clear();
  clearWebStopHoldsLocked(reason);
  currentState.appliedWebLeaseHighWater.reset();
  currentState.appliedWebEnforcementGen.reset();
  currentState.deviceNarrowGen.reset();
  syncedEnforcementGen.reset();
  lastLeaseIngestAt.reset();
  webInvariantForcedFor.clear();
  appInvariantForcedFor.clear();
  appSessionRecordedAtMono.clear();
  autoTrackTombstoneConfirmedAt.clear();
  webTunnelFenceBySession.clear();
  syncedUserId.reset();
  lastWebMeteringOwner.reset();
  lastMeteredShouldServe.clear();
  didSyncWebConfig = false;
  openMeteredByInstance.clear();
  failAllPendingMintsLocked(reason);
}

// Settles nothing yet: web sessions are opened only once web auto-track
// lands, so an old identity leaves none to close.
void BlockingEngine::settleWebSessionsBestEffort(const std::vector<WebAutoTrackSessionState> &,
                                                 const std::string &, double, const std::string &) {
}

} // namespace qm
