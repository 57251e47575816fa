// Web auto-track sessions in the engine: the frame's configuration generation
// and session lease, and the web step.
#include "daemon/core/BlockingEngine.h"

#include <algorithm>

namespace qm {

// Does nothing yet: no web session is opened so far.
void BlockingEngine::webAutoTrackReconcile(std::optional<WebEnergySnapshot>) {}

// Does nothing yet: there is no open web session to keep alive.
void BlockingEngine::webHeartbeatTick() {}

WebEnergySnapshot BlockingEngine::frameEnergySnapshotLocked(const BlockingStateData &frame) const {
  WebEnergySnapshot snapshot;
  if (auto formula = EnergyFormula::from(frame)) {
    snapshot.energy = formula->energy(std::max(clock->wallSeconds(), formula->baseTime));
  } else {
    snapshot.energy = frame.energy;
  }
  snapshot.coinsEnabled = frame.coinsEnabled;
  snapshot.outageRelease = beaconReleaseActive;
  return snapshot;
}

bool BlockingEngine::webConfigGenVerdictLocked(std::optional<std::int64_t> enforcementGen) {
  const auto &applied = currentState.appliedWebEnforcementGen;
  // Once an ordered frame was applied, an unordered one cannot be placed.
  if (!enforcementGen) {
    return !applied.has_value();
  }
  if (*enforcementGen < 0) {
    log("web config frame DISCARDED (corrupt enforcement_gen " + std::to_string(*enforcementGen) +
        ")");
    return false;
  }
  if (!applied || *enforcementGen >= *applied) {
    return true;
  }
  log("web config frame DISCARDED (stale enforcement_gen " + std::to_string(*enforcementGen) +
      " < applied " + std::to_string(*applied) + ")");
  return false;
}

BlockingEngine::WebLeaseIngest BlockingEngine::ingestWebLeaseTokenLocked(
    std::optional<std::int64_t> stateGen,
    const std::optional<std::vector<BlockingStateData::ActiveSession>> &active,
    bool strictlyNewer) {
  WebLeaseIngest ingest;
  if (!stateGen) {
    log("web lease UNUSABLE for minting (no state_gen — fail closed until an ordered frame)");
    return ingest;
  }
  const auto &highWater = currentState.appliedWebLeaseHighWater;
  if (highWater && (*stateGen < *highWater || (strictlyNewer && *stateGen == *highWater))) {
    return ingest;
  }
  ingest.accepted = true;
  currentState.appliedWebLeaseHighWater = *stateGen;
  lastLeaseIngestAt = clock->wallSeconds();
  if (active) {
    for (const auto &session : *active) {
      if (session.reblockRequested.value_or(false)) {
        ingest.reblockDiagnosis.push_back(session);
      }
    }
  }
  return ingest;
}

// Does nothing yet: web sessions are adopted once web auto-track lands.
void BlockingEngine::reconcileOrphanedWebSessions(const BlockingStateData &, bool) {}

// Logs nothing yet: re-block requests are acted on once web auto-track lands.
void BlockingEngine::logWebReblockDiagnosisLocked(
    const std::vector<BlockingStateData::ActiveSession> &) {}

void BlockingEngine::clearWebStopHoldsLocked(const std::string &reason) {
  const std::size_t count = currentState.webStopHolds ? currentState.webStopHolds->size() : 0;
  if (count > 0) {
    log("web stop holds cleared (" + reason + "): " + std::to_string(count));
  }
  currentState.webStopHolds.reset();
}

} // namespace qm
