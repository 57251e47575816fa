// Web sessions the backend already knows: heartbeats, CLOSEs and the one
// place where web session rows are removed.
#include "daemon/core/BlockingEngine.h"

#include "base/time/TimeFormat.h"
#include "daemon/autotrack/AutoTrackManager.h"
#include "daemon/backend/BackendSync.h"

#include <algorithm>

namespace qm {

namespace {

// Only 401 counts here, unlike the OPEN path, where 403 also invalidates the token.
bool isUnauthorized(const BackendError &error) {
  const auto *sync = std::get_if<SyncError>(&error);
  return sync != nullptr && sync->kind == SyncError::Case::badResponse && sync->statusCode == 401;
}

// Returns end() when the session is gone, so callers must test for that. The iterator does not
// survive a change to the list.
std::vector<WebAutoTrackSessionState>::iterator findRow(std::vector<WebAutoTrackSessionState> &rows,
                                                        const std::string &sessionId) {
  return std::find_if(rows.begin(), rows.end(),
                      [&](const auto &row) { return row.sessionId == sessionId; });
}

} // namespace

// Sends one heartbeat for each open row. Token, address, identity and time are read once, so every
// request of a tick carries the same values.
void BlockingEngine::webHeartbeatTick() {
  if (removalInert || !currentState.webSessions || !currentState.authToken) {
    return;
  }
  const std::string token = *currentState.authToken;
  const std::optional<std::string> base = currentState.apiBaseUrl;
  const std::int64_t generation = identityGeneration;
  const double now = autoTrackNow();
  for (const auto &row : *currentState.webSessions) {
    // A heartbeat still queued or running is not doubled: a stalled backend
    // would otherwise collect one more per session every tick.
    if (row.reblockEpoch || !webHeartbeatInFlight.insert(row.sessionId).second) {
      continue;
    }
    sessionQueue->async([weak = weakSelf(), factory = backendSyncFactory, id = row.sessionId, token,
                         base, generation, now] {
      const BackendClient client = factory(base);
      auto result = client.sync->autoTrackHeartbeatWeb(id, token);
      auto engine = weak.lock();
      if (!engine) {
        return;
      }
      engine->queue->async([weak, id, generation, now, result = std::move(result)] {
        auto held = weak.lock();
        if (!held) {
          return;
        }
        // Cleared before the identity check. If a stale answer returned first, the mark would stay
        // and this session id would get no more heartbeats.
        held->webHeartbeatInFlight.erase(id);
        if (held->identityGeneration != generation) {
          return;
        }
        if (const auto *error = std::get_if<BackendError>(&result)) {
          // A 401 stops new OPENs through webCanOpenLocked. Other errors change nothing, and the
          // next tick sends another heartbeat.
          if (isUnauthorized(*error)) {
            held->authTokenInvalid = true;
          }
          return;
        }
        const auto &outcome = std::get<WebHeartbeatOutcome>(result);
        // The backend has already ended the session, so no CLOSE is sent. The removal runs a
        // reconcile because the site may still be open and need a new decision.
        if (outcome.ended) {
          held->webRowRemovedLocked(id, outcome.closeReason, "heartbeat 404", true);
          return;
        }
        if (!held->currentState.webSessions) {
          return;
        }
        auto &rows = *held->currentState.webSessions;
        // The row is looked up again by id, since the list may have changed while the request was
        // running. The time stored is that of the tick, not of the answer.
        if (auto row = findRow(rows, id); row != rows.end()) {
          row->lastHeartbeatSentAt = now;
          held->persistState();
        }
      });
    });
  }
}

// May be called on every reconcile for the same session: without a token, with a CLOSE in flight
// or during back-off it does nothing. The row stays in place until the backend confirms or the
// error counts as settled.
void BlockingEngine::performWebClose(const WebAutoTrackManager::Close &close) {
  const std::string id = close.session.sessionId;
  if (!currentState.authToken || webClosingInFlight.contains(id) ||
      !webCloseBackoff.mayAttempt(id, clock->monotonicSeconds())) {
    return;
  }
  // A pending removal handover settles this session itself.
  if (closeHeldForHandover(id, close.session.openedAt, close.session.adoptedOrphan.value_or(false),
                           "web")) {
    return;
  }
  // Marked only after all the early returns, so that each mark has a queued request whose
  // completion clears it.
  webClosingInFlight.insert(id);
  const double reshieldAtEpoch = close.reshieldAt;
  sessionQueue->async([weak = weakSelf(), factory = backendSyncFactory,
                       base = currentState.apiBaseUrl, token = *currentState.authToken,
                       generation = identityGeneration, id, reshieldAtEpoch] {
    const BackendClient client = factory(base);
    const auto request = BackendSync::autoTrackCloseRequest(id, reshieldAtEpoch);
    auto result = client.sync->postJSON(request.path, request.body, token);
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->queue->async([weak, id, generation, reshieldAtEpoch, result = std::move(result)] {
      auto held = weak.lock();
      if (!held) {
        return;
      }
      held->webClosingInFlight.erase(id);
      const std::string session = log::escapeOutside(id);
      // The in-flight mark is already cleared, but nothing else is touched: the result belongs to
      // the previous identity and must not remove a row or charge back-off now.
      if (held->identityGeneration != generation) {
        held->log("web CLOSE completion discarded (stale identity) for " + session);
        return;
      }
      if (const auto *body = std::get_if<std::string>(&result)) {
        held->log("web CLOSE ok: session=" + session +
                  " reshieldAt=" + timefmt::formatLogInstant(reshieldAtEpoch));
        held->webCloseBackoff.forget(id);
        // The reason in the answer matters: "user_closed" makes webRowRemovedLocked treat the
        // removal as a stop, even if the row had no stop request.
        held->webRowRemovedLocked(id, BackendSync::closeReason(*body), "close ok", false);
        return;
      }
      const auto &error = std::get<BackendError>(result);
      if (isUnauthorized(error)) {
        held->authTokenInvalid = true;
      }
      // A settled error ends the retries just as a success does, but there is no reason to pass
      // on, so only the row's own flags can lead to a hold. A 401 reaches this test too, after
      // marking the token invalid.
      if (AutoTrackManager::closeResolution(error) == AutoTrackManager::CloseResolution::settled) {
        held->log("web CLOSE settled (" + describe(error) + ") for " + session + " — dropping");
        held->webCloseBackoff.forget(id);
        held->webRowRemovedLocked(id, std::nullopt, "close settled", false);
        return;
      }
      // The row stays closing; the reconcile step re-sends it once the
      // back-off allows, with the same reshield time.
      held->webCloseBackoff.recordFailure(id, held->clock->monotonicSeconds());
      held->log("web CLOSE keep+retry (" + describe(error) + ") for " + session);
    });
  });
}

// Removes a row in a fixed order: create the hold, erase, remember the id, cut the tunnels, save,
// then reconcile if asked. Holding first means the reconcile already sees the domain as held and
// does not reopen a stopped site.
void BlockingEngine::webRowRemovedLocked(const std::string &sessionId,
                                         const std::optional<std::string> &closeReason,
                                         const std::string &source, bool reconcile) {
  const std::string session = log::escapeOutside(sessionId);
  auto &rows = currentState.webSessions;
  const auto found =
      rows ? findRow(*rows, sessionId) : std::vector<WebAutoTrackSessionState>::iterator{};
  // A heartbeat and a CLOSE can both report the end of one session. The second finds no row and
  // must not create another hold.
  if (!rows || found == rows->end()) {
    log("web row removal (" + source + ") for " + session + ": no longer local, ignored (no hold)");
    return;
  }
  // Copied because the domain and flags are still needed after the erase.
  const WebAutoTrackSessionState row = *found;
  const bool stopped = row.stopRequested.value_or(false) || closeReason == "user_closed";
  const bool depletion = row.depletionClose.value_or(false);
  const double now = autoTrackNow();
  // A hold made when the row began closing is not made twice. A stop wins over a depletion, and a
  // depletion creates none during a beacon release.
  if (!row.holdCreated.value_or(false)) {
    if (stopped) {
      createWebStopHoldIfArmedLocked(row.domain, sessionId, WebHoldCause::stop, now, true);
    } else if (depletion && !beaconReleaseActive) {
      createWebStopHoldIfArmedLocked(row.domain, sessionId, WebHoldCause::depletion, now, true);
    }
  }
  // Hold creation never touches the rows, so `found` still names the row.
  rows->erase(found);
  // Remembered so that a frame still listing the session does not bring it back as an orphan.
  noteWebSessionRemovedLocked(sessionId);
  // This covers a session that ended while still open, as after a heartbeat. The paths that close
  // an open row make their own cut when they do so.
  if (!row.reblockEpoch) {
    cutWebTunnelsLocked({sessionId});
  }
  persistState();
  log("web row removed (" + source + "): session=" + session +
      " domain=" + log::escapeOutside(row.domain) +
      " close_reason=" + log::escapeOutside(closeReason.value_or("none")) +
      " stop=" + (stopped ? "true" : "false") + " depletion=" + (depletion ? "true" : "false"));
  // Runs after the erase and save, so the decision is made without this row. CLOSE completions
  // pass false, having come from a row that was already being closed.
  if (reconcile) {
    webAutoTrackReconcile(std::nullopt);
  }
  // The domain no longer has this row, which had kept performWebOpen from starting a new session,
  // so waiting mints can be tried again.
  kickPendingMintsPresentInSensorLocked(std::set<std::string>{row.domain});
}

// Keeps the most recent removals, newest last. Erasing the id first moves a repeated one to the
// end instead of using two places.
void BlockingEngine::noteWebSessionRemovedLocked(const std::string &sessionId) {
  std::erase(recentlyRemovedWebSessionIds, sessionId);
  recentlyRemovedWebSessionIds.push_back(sessionId);
  // The oldest ids fall out at the front. With a cap of 3, adding d to a, b, c gives an excess of
  // 1 and drops a.
  if (recentlyRemovedWebSessionIds.size() > recentlyRemovedWebSessionCap) {
    const auto excess = recentlyRemovedWebSessionIds.size() - recentlyRemovedWebSessionCap;
    recentlyRemovedWebSessionIds.erase(recentlyRemovedWebSessionIds.begin(),
                                       recentlyRemovedWebSessionIds.begin() +
                                           static_cast<std::ptrdiff_t>(excess));
  }
}

} // namespace qm
