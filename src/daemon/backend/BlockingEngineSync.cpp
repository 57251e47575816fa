// The engine's poll of the blocking state, and what it does when the backend
// cannot be reached: after more than 300 s without an accepted frame (or at
// once when none was accepted since start on a device that synced before)
// blocking turns on by itself.
#include "daemon/core/BlockingEngine.h"

#include "daemon/beacons/BeaconLog.h"
#include "daemon/beacons/BeaconSyncDispositionTable.h"

#include <algorithm>

namespace qm {

namespace {

const char *const notOwnedByDaemon = "web metering no longer owned by daemon";

const SyncError *badResponse(const BackendError &error) {
  const auto *sync = std::get_if<SyncError>(&error);
  return sync != nullptr && sync->kind == SyncError::Case::badResponse ? sync : nullptr;
}

} // namespace

void BlockingEngine::syncTimerFired() {
  if (removalInert) {
    return;
  }
  accountDeletionProbeTick();
  syncTick();
}

void BlockingEngine::syncTick() {
  if (removalInert || accountDeletionLatched()) {
    return;
  }
  if (!currentState.authToken) {
    return;
  }
  if (isSyncing) {
    log("Sync already in flight, skipping");
    return;
  }
  isSyncing = true;
  const std::string token = *currentState.authToken;
  const std::int64_t generation = stateUpdateGeneration;
  const std::int64_t epoch = accountEpoch;
  const double dispatchedAtMono = clock->monotonicSeconds();
  syncQueue->async([weak = weakSelf(), factory = backendSyncFactory, token, generation, epoch,
                    dispatchedAtMono] {
    // The request blocks this queue, never the engine queue.
    const BackendClient client = factory(std::nullopt);
    auto result = client.sync->syncBlocking(token);
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->queue->async([weak, result = std::move(result), base = client.baseURL, token,
                          generation, epoch, dispatchedAtMono]() mutable {
      if (auto held = weak.lock()) {
        held->handleSyncResult(std::move(result), base, token, generation, epoch, dispatchedAtMono);
      }
    });
  });
}

void BlockingEngine::handleSyncResult(BackendResult<BlockingStateData> result,
                                      const std::string &clientBaseURL, const std::string &token,
                                      std::int64_t dispatchGeneration, std::int64_t dispatchEpoch,
                                      double dispatchedAtMono) {
  isSyncing = false;
  if (forceResyncPending) {
    forceResyncPending = false;
    queue->async([weak = weakSelf()] {
      if (auto engine = weak.lock()) {
        engine->syncTick();
      }
    });
  }

  // A result of another token or account must never act on this one.
  const bool current =
      currentState.authToken && *currentState.authToken == token && accountEpoch == dispatchEpoch;
  if (current) {
    staleTokenResyncAttempts = 0;
    if (const auto *error = std::get_if<BackendError>(&result)) {
      log("Sync failed: " + describe(*error));
      handleSyncFailure(*error);
      return;
    }
    const auto &frame = std::get<BlockingStateData>(result);
    if (stateUpdateGeneration == dispatchGeneration) {
      currentState.apiBaseUrl = clientBaseURL;
      updateState(frame, StateSource::deviceSync, false, dispatchedAtMono);
      return;
    }
    // A newer local change (fail-closed, engage, a pushed frame) happened
    // while this poll was out; only its web-session parts still count.
    log("Poll result superseded by newer SSE state, discarding");
    const WebLeaseIngest ingest =
        ingestWebLeaseTokenLocked(frame.stateGen, frame.activeSessions, true);
    reconcileOrphanedWebSessions(frame, ingest.accepted);
    logWebReblockDiagnosisLocked(ingest.diagnosisFrame);
    webAutoTrackReconcile(std::nullopt);
    if (lastWebMeteringOwner != "daemon") {
      failAllPendingMintsLocked(notOwnedByDaemon);
    }
    tryResolvePendingMints();
    reconcileAppSessionMembership(frame, dispatchedAtMono);
    return;
  }

  ++staleTokenResyncAttempts;
  if (staleTokenResyncAttempts > staleTokenResyncCap) {
    staleTokenResyncAttempts = 0;
    log("Sync result for stale token; resync cap hit, waiting for fallback poll");
    return;
  }
  const int attempt = staleTokenResyncAttempts;
  log("Sync result for stale token, discarding + re-syncing in " +
      doubleText(static_cast<double>(attempt)) + "s (attempt " + std::to_string(attempt) + ")");
  queue->asyncAfter(static_cast<double>(attempt), [weak = weakSelf()] {
    if (auto engine = weak.lock()) {
      engine->syncTick();
    }
  });
}

void BlockingEngine::forceSync() {
  queue->async([weak = weakSelf()] {
    if (auto engine = weak.lock()) {
      if (engine->isSyncing) {
        engine->forceResyncPending = true;
      } else {
        engine->syncTick();
      }
    }
  });
}

void BlockingEngine::syncBlockingSynchronously() {
  if (currentState.accountDeletedAt || removalInert || !currentState.authToken) {
    return;
  }
  const BackendClient client = backendSyncFactory(std::nullopt);
  const double dispatchedAtMono = clock->monotonicSeconds();
  const auto result = client.sync->syncBlocking(*currentState.authToken);
  if (const auto *error = std::get_if<BackendError>(&result)) {
    log("Startup sync failed: " + describe(*error));
    handleSyncFailure(*error);
    return;
  }
  currentState.apiBaseUrl = client.baseURL;
  updateState(std::get<BlockingStateData>(result), StateSource::deviceSync, false,
              dispatchedAtMono);
}

void BlockingEngine::handleSyncFailure(const BackendError &error) {
  const SyncError *bad = badResponse(error);
  if (bad != nullptr && (bad->statusCode == 401 || bad->statusCode == 403)) {
    // A refused token is not an outage: wait for a new token and ask whether
    // the account was deleted.
    authTokenInvalid = true;
    armAccountDeletionProbe();
    log(BeaconLog::format(
        "sync_fail",
        {{"disp", "auth"}, {"armed", "false"}, {"reason", "held_auth_reached_backend"}}));
    log("Sync auth error (401/403) — skipping fail-closed, waiting for token refresh");
    return;
  }

  const std::string label =
      bad != nullptr ? "http_" + std::to_string(bad->statusCode) : std::string("transport");
  log(BeaconLog::format("sync_fail",
                        {{"disp", label}, {"armed", "true"}, {"reason", "non_auth_failure"}}));
  startBeaconPollingIfNeeded();
  const std::string disposition = bad != nullptr
                                      ? BeaconSyncDispositionTable::dispositionName(bad->statusCode)
                                      : std::string("genuineFailure");
  if (disposition == "success") {
    beaconClearK2OnSuccess();
  } else if (BeaconSyncDispositionTable::arms(disposition)) {
    beaconArmK2IfNeeded();
  }
  failClosedIfOverdue();
}

void BlockingEngine::failClosedIfOverdue() {
  // A device that never accepted a frame has no policy to enforce yet.
  if (!currentState.lastSync) {
    return;
  }
  if (lastSyncMonotonic) {
    // The larger of the two elapsed times, so moving the wall clock back does
    // not postpone fail-closed.
    const double wallElapsed = clock->wallSeconds() - *currentState.lastSync;
    const double monoElapsed = clock->monotonicSeconds() - *lastSyncMonotonic;
    const double elapsed = monoElapsed >= 0 ? std::max(wallElapsed, monoElapsed) : wallElapsed;
    if (!(elapsed > failClosedAfterSeconds)) {
      return;
    }
  }
  // Without a frame accepted in this process the elapsed time is unknown
  // (restart, reboot): fail closed at once.
  if (currentState.shouldBlock || beaconReleaseActive || accountDeletionLatched()) {
    return;
  }
  ++stateUpdateGeneration;
  currentState.shouldBlock = true;
  log("Backend unreachable for 5+ min (or unknown elapsed post-reboot), fail-closed: activating "
      "blocking, " +
      blockedWords(liveEnergy()));
  persistState();
  applyBlocking();
  webAutoTrackReconcile(std::nullopt);
}

} // namespace qm
