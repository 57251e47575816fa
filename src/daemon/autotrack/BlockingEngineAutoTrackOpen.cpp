// The OPEN of an app session: an in-flight marker that keeps the app from
// being opened twice or killed meanwhile, a request id kept until the backend
// has given a definite answer (so a repeat is recognised, also after a
// restart), retries of transient failures, and the fail-closed kill.
#include "base/crypto/Random.h"
#include "base/time/TimeFormat.h"
#include "daemon/core/BlockingEngine.h"

#include <algorithm>

namespace qm {

namespace {

// Counts the repeats after the first attempt, so an OPEN is sent at most four times.
constexpr int maxOpenRetries = 3;

// Null when the error is of another kind, such as a transport error.
const SyncError *syncErrorOf(const BackendError &error) { return std::get_if<SyncError>(&error); }

// Both 401 and 403 mean that the token itself was refused, which stops further OPENs until the
// mark is cleared.
bool refusedCredential(const BackendError &error) {
  const SyncError *sync = syncErrorOf(error);
  return sync != nullptr && sync->kind == SyncError::Case::badResponse &&
         (sync->statusCode == 401 || sync->statusCode == 403);
}

// Whether an id was stored; the map goes with its last entry.
bool eraseOpenRequestId(BlockingState &state, const std::string &bundleId) {
  // Does not store the state, so a caller can join the removal with other changes in one write.
  auto &ids = state.autoTrackOpenRequestIds;
  if (!ids || ids->erase(bundleId) == 0) {
    return false;
  }
  if (ids->empty()) {
    ids.reset();
  }
  return true;
}

} // namespace

// Starts at most one OPEN per app: nothing happens while one is in flight or while any record of
// the app exists, also a closing one or a tombstone. Without a token or a device id no request can
// be made.
void BlockingEngine::performAutoTrackOpen(const std::string &bundleId) {
  const auto &sessions = currentState.autoTrackSessions;
  if (!currentState.authToken || !currentState.deviceId || currentState.deviceId->empty() ||
      autoTrackOpeningInFlight.contains(bundleId) ||
      std::any_of(sessions.begin(), sessions.end(), [&](const AutoTrackSessionState &record) {
        return record.bundleId == bundleId;
      })) {
    return;
  }
  // The growing number tells this OPEN from later ones of the same app, so only its own outcome
  // can clear the marker.
  const std::int64_t opToken = ++autoTrackOpenOpSeq;
  autoTrackOpeningInFlight[bundleId] = opToken;
  // Token, device id and identity generation are fixed at this moment; the outcome and the retries
  // are checked against them.
  dispatchAutoTrackOpenAttempt({bundleId, *currentState.deviceId, *currentState.authToken,
                                autoTrackOpenRequestId(bundleId), identityGeneration, opToken, 0});
}

// Gives the id stored for the app, or makes and stores a new one. It is written to disk before the
// request leaves, so a repeat after a crash carries the same id and the backend can tell it from a
// new OPEN. An empty stored id counts as none.
std::string BlockingEngine::autoTrackOpenRequestId(const std::string &bundleId) {
  auto &ids = currentState.autoTrackOpenRequestIds;
  if (ids) {
    if (const auto found = ids->find(bundleId); found != ids->end() && !found->second.empty()) {
      return found->second;
    }
  }
  std::string fresh = crypto::uuidV4();
  if (!ids) {
    ids.emplace();
  }
  (*ids)[bundleId] = fresh;
  persistState();
  return fresh;
}

// Called once the backend's answer is known for certain. The state is written only if an id was
// really removed.
void BlockingEngine::clearAutoTrackOpenRequestId(const std::string &bundleId) {
  if (!eraseOpenRequestId(currentState, bundleId)) {
    return;
  }
  persistState();
}

// Sends one attempt and hands its outcome back to the engine queue. The attempt is copied into the
// closures, and the weak pointer is checked again after each hop because the engine may go away
// meanwhile.
void BlockingEngine::dispatchAutoTrackOpenAttempt(const AutoTrackOpenAttempt &open) {
  sessionQueue->async([weak = weakSelf(), factory = backendSyncFactory,
                       base = currentState.apiBaseUrl, open] {
    // The request blocks the session queue, never the engine or sync queue.
    auto result = factory(base).sync->autoTrackOpen(open.bundleId, 0, open.requestId, open.token);
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->queue->async([weak, result = std::move(result), open] {
      if (auto held = weak.lock()) {
        held->handleAutoTrackOpenOutcome(result, open);
      }
    });
  });
}

// The token and device id are compared as well as the generation, so a change to either that left
// the generation alone is still noticed.
bool BlockingEngine::autoTrackOpenIdentityHolds(const AutoTrackOpenAttempt &open) const {
  return open.dispatchIdentityGen == identityGeneration && currentState.authToken == open.token &&
         currentState.deviceId == open.deviceId;
}

// Ends the OPEN in one of three ways: a session is recorded, a retry is scheduled with the marker
// kept, or the failure is settled and the app is killed.
void BlockingEngine::handleAutoTrackOpenOutcome(const BackendResult<AutoTrackOpenResult> &result,
                                                const AutoTrackOpenAttempt &open) {
  const std::string app = log::escapeOutside(open.bundleId);
  if (const auto *opened = std::get_if<AutoTrackOpenResult>(&result)) {
    // The marker goes before the identity check, so a discarded answer does not bar the app from
    // being opened again.
    clearAutoTrackOpeningMarker(open.bundleId, open.opToken);
    if (open.dispatchIdentityGen != identityGeneration) {
      log("auto-track OPEN success discarded (stale identity) for " + app);
      return;
    }
    // The request id belonged to a session that is already over. Dropping the id lets the next
    // step ask for a new session instead of hearing of the old one again.
    if (opened->ended.value_or(false)) {
      clearAutoTrackOpenRequestId(open.bundleId);
      log("auto-track OPEN learned ended for " + app + " session=" +
          log::escapeOutside(opened->sessionId) + " — not recording; fresh open next tick");
      return;
    }
    if (applyAutoTrackOpenSuccess(open.bundleId, open.deviceId, *opened, 0,
                                  open.dispatchIdentityGen)) {
      log("auto-track OPEN ok: " + app + " session=" + log::escapeOutside(opened->sessionId) +
          " budgetEnd=" +
          (opened->autoTrackUntilEpoch ? timefmt::formatLogInstant(*opened->autoTrackUntilEpoch)
                                       : std::string("none")));
      // The new budget end may come before the one the timer is set for.
      scheduleAutoTrackTimer();
    }
    return;
  }

  const auto &error = std::get<BackendError>(result);
  if (autoTrackOpenIdentityHolds(open) && open.attempt < maxOpenRetries &&
      isRetryableOpenError(error)) {
    // The marker stays set while the retry waits: the step neither opens
    // nor kills the app meanwhile.
    const double delay = 1.0 * (open.attempt + 1);
    log("auto-track OPEN transient (" + describe(error) + ") for " + app + " — retry " +
        std::to_string(open.attempt + 1) + "/" + std::to_string(maxOpenRetries) + " in " +
        doubleText(delay) + "s (same open_request_id)");
    queue->asyncAfter(delay, [weak = weakSelf(), open] {
      auto engine = weak.lock();
      if (!engine) {
        return;
      }
      // The token, device or identity may have changed during the wait. A retry would then act for
      // the wrong identity, so the OPEN is given up without a kill and the next step decides anew.
      if (engine->autoTrackOpenIdentityHolds(open)) {
        AutoTrackOpenAttempt next = open;
        ++next.attempt;
        engine->dispatchAutoTrackOpenAttempt(next);
        return;
      }
      engine->clearAutoTrackOpeningMarker(open.bundleId, open.opToken);
      engine->log("auto-track OPEN retry abandoned (identity/token/device changed) for " +
                  log::escapeOutside(open.bundleId));
    });
    return;
  }

  // Cleared before the kill scan, since the marker protects the app from being killed.
  clearAutoTrackOpeningMarker(open.bundleId, open.opToken);
  if (!processAutoTrackOpenFailure(open.bundleId, error, open.dispatchIdentityGen)) {
    return;
  }
  // Only a refusal by the backend carries a reason of its own; other failures pass none to
  // openFailure.
  const SyncError *sync = syncErrorOf(error);
  const auto refusal =
      sync != nullptr && sync->kind == SyncError::Case::openRefused ? sync->refusal : std::nullopt;
  dispatchFencedKillScan(KillDecisionContext::Kind::autoTrack, {open.bundleId},
                         "auto-track open-failure", KillFence::autoTrackEligibility,
                         AppRejectionReasons::openFailure(refusal, currentState.blockReason));
}

// Records the session and returns true, or returns false if the app already has a record. In both
// cases the request id goes, because the backend has answered it.
bool BlockingEngine::applyAutoTrackOpenSuccess(const std::string &bundleId,
                                               const std::string &deviceId,
                                               const AutoTrackOpenResult &result, int,
                                               std::int64_t) {
  auto &sessions = currentState.autoTrackSessions;
  // A session that appeared meanwhile (adopted from a frame) wins.
  if (std::any_of(sessions.begin(), sessions.end(), [&](const AutoTrackSessionState &record) {
        return record.bundleId == bundleId;
      })) {
    clearAutoTrackOpenRequestId(bundleId);
    return false;
  }
  AutoTrackSessionState record;
  record.bundleId = bundleId;
  record.sessionId = result.sessionId;
  record.deviceId = deviceId;
  record.budgetEnd = result.autoTrackUntilEpoch;
  record.openedAt = clock->wallSeconds();
  // The state generation of the answer becomes the baseline for reconcileAppSessionMembership. If
  // it is missing, the next frame that lists the session supplies it.
  record.openToken = result.stateGen;
  // Removed without a write of its own, so the new record and the end of the request id reach the
  // disk together in the write below.
  eraseOpenRequestId(currentState, bundleId);
  sessions.push_back(std::move(record));
  // Lets the membership check tell a GET sent before this moment from one sent after it.
  appSessionRecordedAtMono[result.sessionId] = clock->monotonicSeconds();
  if (liveEnergy() > 0) {
    depletionFeedback.endEpisode();
  }
  persistState();
  return true;
}

// Returns whether the app must be killed: false only if the answer belongs to an earlier identity.
// The request id stays stored, so the next OPEN repeats it.
bool BlockingEngine::processAutoTrackOpenFailure(const std::string &bundleId,
                                                 const BackendError &error,
                                                 std::int64_t dispatchIdentityGen) {
  const std::string app = log::escapeOutside(bundleId);
  if (dispatchIdentityGen != identityGeneration) {
    log("auto-track OPEN failure discarded (stale identity gen " +
        std::to_string(dispatchIdentityGen) + " != " + std::to_string(identityGeneration) +
        ") for " + app);
    return false;
  }
  if (refusedCredential(error)) {
    authTokenInvalid = true;
    // Requests still under way with the refused token now count as stale, and their answers will
    // be discarded.
    bumpIdentityGeneration();
    // The token itself stays: the next accepted poll clears the mark, and a
    // new token from the app replaces it.
    log("auto-track OPEN settled-auth failure for " + app + ": " + describe(error) +
        " → token marked invalid (no OPEN until a new token or an accepted sync) + fail-closed "
        "kill");
    return true;
  }
  log("auto-track OPEN failed for " + app + ": " + describe(error) + " → fail-closed kill");
  return true;
}

// Only timeouts and a lost connection are worth repeating, as the request may not have been
// answered at all. An HTTP status such as 500 is an answer and leads straight to the kill.
bool BlockingEngine::isRetryableOpenError(const BackendError &error) {
  if (const SyncError *sync = syncErrorOf(error)) {
    return sync->kind == SyncError::Case::timeout;
  }
  if (const auto *http = std::get_if<platform::HttpError>(&error)) {
    return http->kind == platform::HttpError::Kind::connectionLost ||
           http->kind == platform::HttpError::Kind::timedOut;
  }
  return false;
}

void BlockingEngine::clearAutoTrackOpeningMarker(const std::string &bundleId,
                                                 std::int64_t opToken) {
  // A late outcome of an older OPEN never clears the marker of a newer one.
  if (const auto found = autoTrackOpeningInFlight.find(bundleId);
      found != autoTrackOpeningInFlight.end() && found->second == opToken) {
    autoTrackOpeningInFlight.erase(found);
  }
}

} // namespace qm
