// The CLOSE of an app session and what follows it, and the two checks of the
// local sessions against a backend frame: sessions the backend ended are
// re-blocked, and sessions of this device it holds but this device does not
// know are adopted as closing.
#include "base/time/TimeFormat.h"
#include "daemon/autotrack/AutoTrackLogText.h"
#include "daemon/autotrack/AutoTrackManager.h"
#include "daemon/backend/BackendSync.h"
#include "daemon/core/BlockingEngine.h"

#include <algorithm>
#include <limits>

namespace qm {

namespace {

// Only a 401 counts here, whereas the OPEN path's refusedCredential also takes a 403. A transport
// error holds no SyncError, so it gives false.
bool isUnauthorized(const BackendError &error) {
  const auto *sync = std::get_if<SyncError>(&error);
  return sync != nullptr && sync->kind == SyncError::Case::badResponse && sync->statusCode == 401;
}

} // namespace

// Needs a stored token, which it dereferences, and a session id the caller has already put in
// autoTrackClosingInFlight. The blocking request runs on the session queue and its outcome is
// handled on the engine queue, where the state may be changed.
void BlockingEngine::performAutoTrackClose(const AutoTrackManager::Close &close) {
  const std::string sessionId = close.session.sessionId;
  const double reshieldAt = close.reshieldAt;
  sessionQueue->async([weak = weakSelf(), factory = backendSyncFactory,
                       base = currentState.apiBaseUrl, token = *currentState.authToken,
                       generation = identityGeneration, sessionId, reshieldAt] {
    const auto request = BackendSync::autoTrackCloseRequest(sessionId, reshieldAt);
    auto result = factory(base).sync->postJSON(request.path, request.body, token);
    // The engine is locked only once the request has returned, so a slow backend does not keep it
    // alive.
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->queue->async([weak, result = std::move(result), generation, sessionId, reshieldAt] {
      auto held = weak.lock();
      if (!held) {
        return;
      }
      // The mark goes before the identity check. Left behind by a discarded answer, it would make
      // applyAutoTrackDecision skip this session's CLOSE from then on.
      held->autoTrackClosingInFlight.erase(sessionId);
      const std::string session = log::escapeOutside(sessionId);
      // An answer to a request of an earlier identity must touch neither the token mark nor the
      // backoff nor the sessions of the present one.
      if (generation != held->identityGeneration) {
        held->log("auto-track CLOSE completion discarded (stale identity) for " + session);
        return;
      }
      const auto *error = std::get_if<BackendError>(&result);
      if (error == nullptr) {
        held->autoTrackCloseBackoff.forget(sessionId);
        held->settleConfirmedAutoTrackClose(sessionId);
        held->log("auto-track CLOSE ok: session=" + session +
                  " reshieldAt=" + timefmt::formatLogInstant(reshieldAt));
        held->scheduleAutoTrackTimer();
        return;
      }
      // The mark stops new OPENs but not CLOSEs, which need only a stored token. The error still
      // goes through closeResolution below to settle what becomes of the session.
      if (isUnauthorized(*error)) {
        held->authTokenInvalid = true;
      }
      if (AutoTrackManager::closeResolution(*error) ==
          AutoTrackManager::CloseResolution::keepAndRetry) {
        // The record stays closing with its reshield time; the step sends the
        // CLOSE again once the backoff allows.
        held->autoTrackCloseBackoff.recordFailure(sessionId, held->clock->monotonicSeconds());
        held->log("auto-track CLOSE keep+retry (" + describe(*error) + ") for " + session);
        return;
      }
      // An error that no repeat can cure ends the session locally just as a success does;
      // otherwise the record would stay closing for ever.
      held->autoTrackCloseBackoff.forget(sessionId);
      held->settleConfirmedAutoTrackClose(sessionId);
      held->log("auto-track CLOSE settled (non-retryable " + describe(*error) + ") for " + session +
                " — dropping session");
      held->scheduleAutoTrackTimer();
    });
  });
}

// Either drops the record or turns it into a tombstone: a closed session that stays recorded so
// that its app goes on being killed. An unknown id changes nothing, as when the record went while
// the CLOSE was under way.
void BlockingEngine::settleConfirmedAutoTrackClose(const std::string &sessionId) {
  auto &sessions = currentState.autoTrackSessions;
  const auto found =
      std::find_if(sessions.begin(), sessions.end(), [&](const AutoTrackSessionState &record) {
        return record.sessionId == sessionId;
      });
  if (found == sessions.end()) {
    return;
  }
  // Judged on the chains of the last decision, not on a new look at the process table.
  const bool running =
      std::any_of(autoTrackLastChains.begin(), autoTrackLastChains.end(), [&](const auto &chain) {
        return std::find(chain.begin(), chain.end(), found->bundleId) != chain.end();
      });
  const auto &tracked = currentState.autoTrackApps;
  // The obligation needs all four: the app was re-blocked while running, is still tracked, was
  // running in the last picture, and is not covered by a protected bundle id. If one fails, the
  // record is erased and the app is free to open a new session.
  const bool keepsKilling =
      found->reblockedWhileRunning.value_or(false) &&
      std::find(tracked.begin(), tracked.end(), found->bundleId) != tracked.end() && running &&
      !AppKillEnforcer::matchesWithSubBundles(found->bundleId,
                                              AppKillEnforcer::protectedBundleIds());
  if (keepsKilling) {
    // Later steps take a record without a reblockEpoch for an open session, so a tombstone must
    // have one. A time already set is kept.
    if (!found->reblockEpoch) {
      found->reblockEpoch = autoTrackNow();
    }
    found->closeConfirmed = true;
    // The tombstone's lifetime counts from this moment. expireAutoTrackTombstones would otherwise
    // stamp it only on its next pass and keep it longer.
    autoTrackTombstoneConfirmedAt[sessionId] = clock->monotonicSeconds();
    log("auto-track: session=" + log::escapeOutside(sessionId) +
        " closed; keeping the kill obligation for " + log::escapeOutside(found->bundleId) +
        " until it is observed gone");
  } else {
    sessions.erase(found);
  }
  persistState();
}

// Compares the open local sessions with the frame's list and marks those the backend has ended. A
// frame without a list proves nothing and is ignored, while an empty list counts as "no sessions".
// A session's openToken is the state generation that confirmed it, and an absence means an end
// only in a frame newer than that.
void BlockingEngine::reconcileAppSessionMembership(const BlockingStateData &frame,
                                                   std::optional<double> getDispatchedAtMono) {
  const auto &deviceId = currentState.deviceId;
  if (!frame.activeSessions || !deviceId || deviceId->empty() ||
      currentState.autoTrackSessions.empty()) {
    return;
  }
  // The map points into the frame's rows, so it must not outlive this call.
  std::map<std::string, const BlockingStateData::ActiveSession *> listed;
  for (const auto &row : *frame.activeSessions) {
    if (row.id) {
      listed[*row.id] = &row;
    }
  }
  const double now = autoTrackNow();
  std::vector<std::string> ended;
  std::vector<std::string> omissions;
  bool changed = false;

  for (auto &record : currentState.autoTrackSessions) {
    // Closing records and tombstones are already ended, and a record of another device id is not
    // for this device's frame to judge.
    if (record.reblockEpoch || record.deviceId != *deviceId) {
      continue;
    }
    const std::string &session = record.sessionId;
    if (const auto row = listed.find(record.sessionId); row != listed.end()) {
      const auto &active = *row->second;
      if (active.deviceId && *active.deviceId != record.deviceId) {
        continue;
      }
      // An explicit request to re-block ends the session whatever the generations say.
      if (active.reblockRequested.value_or(false)) {
        record.reblockEpoch = now;
        ended.push_back(session + " (reblock_requested)");
        changed = true;
      } else if (!record.openToken && frame.stateGen) {
        // The first frame that lists the session gives it its baseline, so later absences can be
        // judged by generation.
        record.openToken = frame.stateGen;
        changed = true;
      }
      continue;
    }
    if (!record.openToken) {
      if (!getDispatchedAtMono) {
        continue;
      }
      const auto recordedAt = appSessionRecordedAtMono.find(record.sessionId);
      // A session without a stamp, such as one loaded after a restart, counts as recorded before
      // any GET, so the first poll that lacks it may end it.
      const double recorded = recordedAt == appSessionRecordedAtMono.end()
                                  ? -std::numeric_limits<double>::infinity()
                                  : recordedAt->second;
      // Without a baseline only the order of events can tell: a GET sent before the session was
      // recorded may simply not know it yet. Equal times do not count as later.
      if (*getDispatchedAtMono > recorded && !autoTrackOpeningInFlight.contains(record.bundleId)) {
        record.reblockEpoch = now;
        ended.push_back(session +
                        " (no baseline; absent from a GET dispatched after it was recorded)");
        changed = true;
      }
      continue;
    }
    if (!frame.stateGen) {
      continue;
    }
    const std::int64_t g = *frame.stateGen;
    const std::int64_t t = *record.openToken;
    // With a baseline of 10, absence at generation 12 ends the session, at 10 it is an omission,
    // and at 9 the frame is too old to say anything.
    if (t < g) {
      record.reblockEpoch = now;
      ended.push_back(session + " (absent at state_gen " + std::to_string(g) + " > " +
                      std::to_string(t) + ")");
      changed = true;
    } else if (t == g) {
      // The backend left out a session at the very generation that
      // confirmed it: an inconsistency, not an end. It keeps charging.
      omissions.push_back(record.sessionId);
    }
  }

  bool resyncDue = false;
  std::map<std::string, std::int64_t> forced;
  for (const auto &id : omissions) {
    const auto previous = appInvariantForcedFor.find(id);
    // A re-sync is forced once per session and generation. The same omission at the same
    // generation finds its entry here and asks for nothing more.
    if (previous == appInvariantForcedFor.end() || previous->second != *frame.stateGen) {
      resyncDue = true;
    }
    forced[id] = *frame.stateGen;
  }
  // Stamps are kept only for sessions still open, so the map cannot grow with sessions long gone.
  std::erase_if(appSessionRecordedAtMono, [&](const auto &entry) {
    return std::none_of(currentState.autoTrackSessions.begin(),
                        currentState.autoTrackSessions.end(), [&](const auto &record) {
                          return record.sessionId == entry.first && !record.reblockEpoch;
                        });
  });
  // Replacing the whole map forgets sessions no longer omitted; if one is omitted again later, it
  // forces a sync again.
  appInvariantForcedFor = std::move(forced);

  if (resyncDue) {
    std::sort(omissions.begin(), omissions.end());
    log("auto-track membership INVARIANT FAILURE (equal-token omission) for " +
        AutoTrackLogText::quotedList(omissions) +
        " — forcing ONE re-sync (sessions kept charging)");
    forceSync();
  }
  if (!changed) {
    return;
  }
  // The marks are stored before the tick starts the CLOSEs, so a restart in between still finds
  // the sessions closing.
  persistState();
  if (!ended.empty()) {
    log("auto-track membership reconcile: server ended " + AutoTrackLogText::quotedList(ended) +
        " → re-block (close + kill if running)");
    autoTrackTick();
  }
}

// Takes over sessions the backend holds for this device but no local record knows, for instance
// when the answer to an OPEN was lost. They are recorded as already closing, so the next decision
// sends their CLOSE and no local use is charged to them.
void BlockingEngine::reconcileOrphanedAppSessions(const BlockingStateData &frame) {
  const auto &deviceId = currentState.deviceId;
  if (!frame.activeSessions || !deviceId || deviceId->empty()) {
    return;
  }
  if (frame.enforcementGen) {
    const std::int64_t e = *frame.enforcementGen;
    if (syncedEnforcementGen && e < *syncedEnforcementGen) {
      log("auto-track reconcile skipped: stale config frame (enforcement_gen " + std::to_string(e) +
          " < " + std::to_string(*syncedEnforcementGen) + ")");
      return;
    }
    // The generation is raised even if no row is adopted below, so a later call with an older
    // frame is refused.
    syncedEnforcementGen = std::max(e, syncedEnforcementGen.value_or(e));
  }
  std::set<std::string> known;
  for (const auto &record : currentState.autoTrackSessions) {
    known.insert(record.sessionId);
  }
  const double now = autoTrackNow();
  bool adopted = false;
  for (const auto &row : *frame.activeSessions) {
    // While an OPEN of the same app is in flight, the row may be the very session it is creating,
    // so adopting it would close a session about to be confirmed.
    if (row.isWeb.value_or(false) || !row.id || !row.trackedRef || !row.deviceId ||
        *row.deviceId != *deviceId || known.contains(*row.id) ||
        autoTrackOpeningInFlight.contains(*row.trackedRef)) {
      continue;
    }
    // The session now known answers the stored request id; the app's next OPEN must carry a fresh
    // one.
    clearAutoTrackOpenRequestId(*row.trackedRef);
    AutoTrackSessionState record;
    record.bundleId = *row.trackedRef;
    record.sessionId = *row.id;
    record.deviceId = *deviceId;
    record.budgetEnd = row.autoTrackUntilEpoch;
    record.reblockEpoch = now;
    record.openedAt = now;
    record.adoptedOrphan = true;
    currentState.autoTrackSessions.push_back(std::move(record));
    // A second row with the same id in this frame is then skipped.
    known.insert(*row.id);
    adopted = true;
    log("auto-track reconcile: adopting orphan session=" + log::escapeOutside(*row.id) +
        " app=" + log::escapeOutside(*row.trackedRef) + " as CLOSED (reshield=now)");
  }
  if (adopted) {
    persistState();
    autoTrackTick();
  }
}

} // namespace qm
