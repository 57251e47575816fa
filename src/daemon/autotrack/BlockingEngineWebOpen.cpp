// Web session OPENs: the request on the web-open queue, its completion back
// on the engine queue, the recording of the new row (closed at once when the
// reasons to meter changed in flight), and the CLOSE of a session opened for
// an identity that is gone.
#include "daemon/core/BlockingEngine.h"

#include "daemon/autotrack/AutoTrackManager.h"
#include "daemon/backend/BackendSync.h"

#include <algorithm>
#include <cstdio>

namespace qm {

namespace {

// Counts 403 as well as 401, and only when the backend actually answered; a transport error is an
// ordinary failure with back-off.
bool isAuthFailure(const BackendError &error) {
  const auto *sync = std::get_if<SyncError>(&error);
  return sync != nullptr && sync->kind == SyncError::Case::badResponse &&
         (sync->statusCode == 401 || sync->statusCode == 403);
}

// One decimal is kept: 0.0125 seconds becomes 12.5.
std::string millisecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds * 1000);
  return text;
}

std::string optionalBoolText(std::optional<bool> value) {
  return value ? (*value ? "true" : "false") : "nil";
}

bool contains(const std::vector<std::string> &list, const std::string &item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The first reason the new session may not stay open, or nullopt.
struct KeepOpenFacts {
  // applyWebOpenSuccess fills these by position and all are bool, so swapping two of them would
  // still compile. Keep this order in step with the initialiser there.
  bool ownerIsDaemon, sensorOpen, shouldServe, canRemainOpen, serveDecision, noHardDenySince,
      noBeaconRelease, notServerEnded, notHeld, noRunOut;
};

// The order decides which reason is reported when several fail. If both sensor and shouldServe
// fail, the answer is "sensor", and applyWebOpenSuccess compares against that exact text to grant
// waiting mints a retry.
std::optional<std::string> firstFailedKeepOpen(const KeepOpenFacts &f) {
  const std::pair<bool, const char *> checks[] = {
      {f.ownerIsDaemon, "owner"},
      {f.sensorOpen, "sensor"},
      {f.shouldServe, "shouldServe"},
      {f.canRemainOpen, "canRemainOpen"},
      {f.serveDecision, "serveDecision"},
      {f.noHardDenySince, "hardDenyWindow"},
      {f.noBeaconRelease, "beaconRelease"},
      {f.notServerEnded, "serverEnded"},
      {f.notHeld, "stopHold"},
      {f.noRunOut, "depletion"},
  };
  for (const auto &[passes, name] : checks) {
    if (!passes) {
      return name;
    }
  }
  return std::nullopt;
}

} // namespace

// Returns true only when a request was queued. Every refusal comes before any change to the
// engine's state, so a caller may simply try again later.
bool BlockingEngine::performWebOpen(const std::string &domain) {
  if (removalInert || !currentState.authToken || !currentState.deviceId ||
      currentState.deviceId->empty() || webOpeningInFlight.contains(domain)) {
    return false;
  }
  // A closing row blocks the domain as much as an open one, which keeps a new session from
  // starting before the old row is gone.
  const auto &rows = currentState.webSessions;
  if (rows && std::any_of(rows->begin(), rows->end(),
                          [&](const auto &row) { return row.domain == domain; })) {
    return false;
  }
  if (heldWebDomainsLocked().contains(domain) ||
      !webOpenBackoff.mayAttempt(domain, clock->monotonicSeconds())) {
    return false;
  }
  if (std::any_of(pendingIdentityWebSettles.begin(), pendingIdentityWebSettles.end(),
                  [&](const auto &entry) { return entry.second.domain == domain; })) {
    log("web OPEN for " + log::escapeOutside(domain) +
        " waits: an identity-change settle of a row of it is still owed");
    return false;
  }

  // Identity, token, address and generations are frozen at dispatch. The completion compares them
  // with the current values to learn what changed while the request was under way.
  WebOpenDispatch open;
  open.domain = domain;
  open.deviceId = *currentState.deviceId;
  open.token = *currentState.authToken;
  open.base = currentState.apiBaseUrl;
  open.opToken = ++webOpenOpSeq;
  open.identityGen = identityGeneration;
  open.hardDenyGen = webHardDenyGeneration;
  open.depletionGen = webDepletionGeneration;
  open.syncing = isSyncing;
  open.dispatchedAt = clock->monotonicSeconds();
  // The operation number, not just the domain, marks the request in flight, so that a late answer
  // cannot clear the mark of a newer OPEN.
  webOpeningInFlight[domain] = open.opToken;
  // Every mint waiting on this domain is charged one attempt, since this one request serves them
  // all.
  if (const auto waiting = pendingMintsByDomain.find(domain);
      waiting != pendingMintsByDomain.end()) {
    for (auto &mint : waiting->second) {
      ++mint.openAttempts;
    }
  }

  // The request blocks on the web-open queue, away from the engine queue, and uses only captured
  // values. Engine state is touched again only after the hop back, and the weak pointer lets the
  // engine go away in the meantime.
  webOpenQueue->async([weak = weakSelf(), factory = backendSyncFactory, clock = clock, open] {
    const double start = clock->monotonicSeconds();
    const BackendClient client = factory(open.base);
    auto result = client.sync->autoTrackOpenWeb(open.domain, 0, open.token);
    const double end = clock->monotonicSeconds();
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->queue->async([weak, open, start, end, result = std::move(result)] {
      auto held = weak.lock();
      if (!held) {
        return;
      }
      // Queue wait runs from dispatch to start, round trip from start to end. Dispatch at 10.0,
      // start at 10.25 and end at 10.75 give 250.0 and 500.0 ms.
      if (held->webLaneTiming) {
        held->log("web-open timing domain=" + log::escapeOutside(open.domain) +
                  " queue_wait_ms=" + millisecondsText(start - open.dispatchedAt) +
                  " open_rtt_ms=" + millisecondsText(end - start) +
                  " syncq_busy_at_dispatch=" + (open.syncing ? "true" : "false"));
      }
      held->completeWebOpen(open, result);
    });
  });
  return true;
}

// Sorts the answer into failure, refusal or opened session. Back-off is charged only for answers
// to the current identity, since an old account's trouble says nothing about the new one.
void BlockingEngine::completeWebOpen(const WebOpenDispatch &open,
                                     const BackendResult<AutoTrackWebOpenOutcome> &result) {
  if (const auto entry = webOpeningInFlight.find(open.domain);
      entry != webOpeningInFlight.end() && entry->second == open.opToken) {
    webOpeningInFlight.erase(entry);
  }
  const std::string domain = log::escapeOutside(open.domain);
  const bool sameIdentity = identityGeneration == open.identityGen;
  const double mono = clock->monotonicSeconds();

  if (const auto *error = std::get_if<BackendError>(&result)) {
    if (!sameIdentity) {
      log("web OPEN failure discarded (stale identity) for " + domain);
    } else if (isAuthFailure(*error)) {
      // An invalid token makes webCanOpenLocked refuse further OPENs, and the new identity
      // generation makes other requests still in flight stale. No back-off is charged to the
      // domain, as the fault lies with the token.
      authTokenInvalid = true;
      bumpIdentityGeneration();
      log("web OPEN settled-auth failure for " + domain + ": " + describe(*error));
    } else {
      webOpenBackoff.recordFailure(open.domain, mono);
      log("web OPEN failed for " + domain + ": " + describe(*error) + " (retry next tick)");
    }
    return;
  }

  const auto &outcome = std::get<AutoTrackWebOpenOutcome>(result);
  if (const auto *refusal = outcome.refusal()) {
    if (!sameIdentity) {
      log("web OPEN refusal discarded (stale identity) for " + domain);
      return;
    }
    webOpenBackoff.recordFailure(open.domain, mono);
    log("web OPEN refused for " + domain +
        ": reason=" + log::escapeOutside(refusal->refused.value_or("nil")) +
        " should_block=" + optionalBoolText(refusal->shouldBlock));
    // Only an explicit true closes the other web sessions too. False or a missing value leaves
    // just this domain waiting.
    if (refusal->shouldBlock == true) {
      webScopedHardDenyLocked("open refused: " + refusal->refused.value_or("server hard block"));
    }
    return;
  }

  const AutoTrackOpenResult &answer = *outcome.opened();
  // The session now exists at the backend under the old identity, so it is closed with the token
  // and address it was opened with. applyWebOpenSuccess checks the identity again and discards the
  // answer.
  if (!sameIdentity) {
    bestEffortCloseOrphanWebSession(answer.sessionId, open.token, open.base);
  }
  applyWebOpenSuccess(open, answer);
}

// Records the new session even when it must close at once, because the row is what keeps the CLOSE
// being retried. False means the answer was discarded; true covers both a kept and an immediately
// closed session.
bool BlockingEngine::applyWebOpenSuccess(const WebOpenDispatch &open,
                                         const AutoTrackOpenResult &answer) {
  const std::string domain = log::escapeOutside(open.domain);
  const std::string session = log::escapeOutside(answer.sessionId);
  if (open.identityGen != identityGeneration) {
    log("web OPEN success discarded (stale identity) for " + domain);
    return false;
  }
  auto &rows = currentState.webSessions;
  if (rows && std::any_of(rows->begin(), rows->end(),
                          [&](const auto &row) { return row.domain == open.domain; })) {
    return false;
  }

  const double now = autoTrackNow();
  const bool serverEnded = answer.ended.value_or(false);
  // Only an explicit "should_block": false serves: an answer that leaves it
  // out says nothing about whether the site may be used.
  const bool serveDecision = answer.meteredShouldServe &&
                             contains(*answer.meteredShouldServe, open.domain) &&
                             answer.shouldBlock == false;
  // Compared before the count can be raised below. Sent at 4 and completed at 5 means the coins
  // ran out on the way, even if energy is positive again by now.
  const bool ranOutDuringOpen = open.depletionGen < webDepletionGeneration;
  const double energy = liveEnergy();
  bool depleted = ranOutDuringOpen;
  // Raising the count here also marks other OPENs still in flight as having crossed a run-out.
  if (currentState.coinsEnabled && energy <= 0 && !beaconReleaseActive) {
    ++webDepletionGeneration;
    depleted = true;
  }

  // Everything that justified the OPEN is checked again against the present state, as any of it
  // may have changed during the request.
  const KeepOpenFacts facts{
      lastWebMeteringOwner == "daemon",
      effectiveOpenMeteredParents().contains(open.domain),
      contains(lastMeteredShouldServe, open.domain),
      !currentState.shouldBlock && (energy > 0 || !currentState.coinsEnabled),
      serveDecision,
      open.hardDenyGen >= webHardDenyGeneration,
      !beaconReleaseActive,
      !serverEnded,
      !heldWebDomainsLocked().contains(open.domain),
      !ranOutDuringOpen,
  };
  const std::optional<std::string> failed = firstFailedKeepOpen(facts);
  const bool keepOpen = !failed;
  if (keepOpen) {
    depleted = false;
  } else {
    log("web OPEN keepOpen=false domain=" + domain + " session=" + session + " failed=" + *failed +
        " → closing at once");
    // The browser had not reported the site yet: its waiting mints may try
    // one more OPEN once it does.
    if (*failed == "sensor") {
      grantSensorRetryToPendingMintsLocked(open.domain);
    }
  }

  WebAutoTrackSessionState row;
  row.domain = open.domain;
  row.sessionId = answer.sessionId;
  row.deviceId = open.deviceId;
  // This must come before ingestWebLeaseTokenLocked below, which can raise the high-water token
  // used here.
  row.openToken =
      WebAutoTrackManager::openTokenFor(answer.stateGen, currentState.appliedWebLeaseHighWater);
  row.openedAt = now;
  if (!keepOpen) {
    row.reblockEpoch = now;
  }
  // The backend can report the session as already ended by the user. That is treated as a stop
  // request, so a stop hold is considered below.
  if (serverEnded && answer.closeReason == "user_closed") {
    row.stopRequested = true;
  }
  if (depleted) {
    row.depletionClose = true;
  }
  if (!rows) {
    rows.emplace();
  }
  // The list gets its own copy, while the local row is used for the CLOSE at the end. That is why
  // holdCreated is later set on both.
  rows->push_back(row);

  // The current identity now has a row for this session, so a settle still owed for the same id
  // would close it behind that row's back.
  if (pendingIdentityWebSettles.erase(answer.sessionId) > 0) {
    log("settle web CLOSE cancelled for session=" + session + ": recorded by the current identity");
  }

  const bool stop = row.stopRequested.value_or(false);
  // A user stop gives a stop hold with or without a run-out. A run-out alone gives a depletion
  // hold, except during a beacon release, when there is feedback but no hold.
  std::optional<WebHoldCause> holdCause;
  if (depleted) {
    log("web depletion close: session=" + session + " domain=" + domain +
        " (OPEN completed across a run-out) stop=" + (stop ? "true" : "false"));
    if (stop) {
      holdCause = WebHoldCause::stop;
    } else {
      recordWebDepletionFeedbackLocked(open.domain);
      if (!beaconReleaseActive) {
        holdCause = WebHoldCause::depletion;
      }
    }
  } else if (stop) {
    holdCause = WebHoldCause::stop;
  }
  if (holdCause &&
      createWebStopHoldIfArmedLocked(open.domain, answer.sessionId, *holdCause, now, true)) {
    rows->back().holdCreated = true;
    row.holdCreated = true;
  }
  persistState();

  // The row is stored first so that the re-block diagnosis can see it. Equal tokens are accepted
  // here, because the answer may carry the same token as the last applied frame.
  const WebLeaseIngest lease =
      ingestWebLeaseTokenLocked(answer.stateGen, answer.activeSessions, false);
  logWebReblockDiagnosisLocked(lease.diagnosisFrame);

  if (keepOpen) {
    webOpenBackoff.forget(open.domain);
    // With coins off a session can stay open at energy 0, and then the depletion episode is left
    // running.
    if (liveEnergy() > 0 && depletionFeedback.episode()) {
      depletionFeedback.endEpisode();
    }
    tryResolvePendingMints();
    forceSync();
    if (webLaneTiming) {
      log("web-open total domain=" + domain +
          " total_ms=" + millisecondsText(clock->monotonicSeconds() - open.dispatchedAt));
    }
    return true;
  }

  // The backend would just say no again: the next steps wait before another
  // OPEN of this domain, as after a failed one.
  webOpenBackoff.recordFailure(open.domain, clock->monotonicSeconds());
  // The new row already carries a reblockEpoch, so the hard deny does not treat it as open. Its
  // own cut and CLOSE below are needed in either case.
  if (answer.shouldBlock == true) {
    webScopedHardDenyLocked("open response reports server hard block");
  }
  cutWebTunnelsLocked({answer.sessionId});
  performWebClose({row, WebAutoTrackManager::reshieldAt(row.reblockEpoch, now)});
  return true;
}

// Sends a single CLOSE for a session that has no local row, and hence no retry. The reshield time
// is fixed at the call, not when the queue gets to it.
void BlockingEngine::bestEffortCloseOrphanWebSession(const std::string &sessionId,
                                                     const std::string &token,
                                                     const std::optional<std::string> &base) {
  const double reshieldAtEpoch = autoTrackNow();
  webOpenQueue->async([weak = weakSelf(), factory = backendSyncFactory, sessionId, token, base,
                       reshieldAtEpoch] {
    const BackendClient client = factory(base);
    const auto request = BackendSync::autoTrackCloseRequest(sessionId, reshieldAtEpoch);
    auto result = client.sync->postJSON(request.path, request.body, token);
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->queue->async([weak, sessionId, result = std::move(result)] {
      auto held = weak.lock();
      if (!held) {
        return;
      }
      const std::string session = log::escapeOutside(sessionId);
      if (std::holds_alternative<std::string>(result)) {
        held->noteWebSessionRemovedLocked(sessionId);
        held->log("web OPEN stale-identity → best-effort orphan CLOSE ok session=" + session);
        return;
      }
      const auto &error = std::get<BackendError>(result);
      // A settled error counts like a success: the id is remembered, so
      // reconcileOrphanedWebSessions does not adopt the session from a list that still names it.
      if (AutoTrackManager::closeResolution(error) == AutoTrackManager::CloseResolution::settled) {
        held->noteWebSessionRemovedLocked(sessionId);
      }
      held->log("web OPEN stale-identity → best-effort orphan CLOSE failed session=" + session +
                ": " + describe(error) +
                " (the next frame's orphan adopt closes it if this device still owns it)");
    });
  });
}

} // namespace qm
