// Web auto-track sessions in the engine: the reconcile step that turns the
// decision into stored rows, stop holds, tunnel cuts and CLOSEs.
#include "daemon/core/BlockingEngine.h"

#include "daemon/autotrack/WebListText.h"

#include <algorithm>

namespace qm {

// Stands in wherever a caller has no energy reading of its own. The values fill energy,
// coinsEnabled and outageRelease, in that order.
WebEnergySnapshot BlockingEngine::liveWebEnergySnapshotLocked() const {
  return {liveEnergy(), currentState.coinsEnabled, beaconReleaseActive};
}

// The caller works out canRemainOpen from its own energy snapshot and hands it in, so opening and
// staying open are judged on the same reading.
bool BlockingEngine::webCanOpenLocked(bool canRemainOpen) const {
  // An empty token still opens: the backend's 401 is what marks it invalid.
  const bool hasToken = currentState.authToken.has_value();
  const bool hasDevice = currentState.deviceId && !currentState.deviceId->empty();
  return hasToken && hasDevice && !authTokenInvalid && !beaconReleaseActive &&
         !accountDeletionLatched() && canRemainOpen;
}

// Gathers the engine's state into one input set and lets WebAutoTrackManager::evaluate decide. The
// returned rows are not stored here; webAutoTrackReconcile compares them with the old ones and
// saves them.
WebAutoTrackManager::Decision
BlockingEngine::webAutoTrackDecisionLocked(double now, std::optional<WebEnergySnapshot> energy) {
  const WebEnergySnapshot snapshot = energy.value_or(liveWebEnergySnapshotLocked());
  // With coins on, energy 0 gives false; with coins off, energy 0 still gives true. shouldBlock
  // overrides both.
  const bool canRemainOpen =
      !currentState.shouldBlock && (!snapshot.coinsEnabled || snapshot.energy > 0);
  WebAutoTrackManager::Inputs in;
  in.sessions = currentState.webSessions.value_or(std::vector<WebAutoTrackSessionState>{});
  // During a beacon release the open domains are left out, so the decision sees no metered site as
  // open.
  if (!beaconReleaseActive) {
    in.openMeteredDomains = effectiveOpenMeteredParents();
  }
  in.shouldServeDomains = {lastMeteredShouldServe.begin(), lastMeteredShouldServe.end()};
  in.owner = lastWebMeteringOwner;
  in.canOpen = webCanOpenLocked(canRemainOpen);
  in.canRemainOpen = canRemainOpen;
  in.now = now;
  // These ids count as evidence only together with the freshness below: ingestWebLeaseTokenLocked
  // clears the stamp on a frame without a state_gen, and an unset stamp means not fresh.
  in.leasedSessionIds = syncedWebLeaseIds;
  // The stamp and this reading are both monotonic seconds.
  in.leaseFresh = lastLeaseIngestAt.has_value() &&
                  clock->monotonicSeconds() - *lastLeaseIngestAt <= webLeaseFreshSeconds;
  in.appliedLeaseToken = currentState.appliedWebLeaseHighWater;
  in.reblockRequestedSessionIds = syncedWebReblockRequestedIds;
  in.selfDeviceId = currentState.deviceId;
  in.heldDomains = heldWebDomainsLocked();
  // An outage release is excluded here but not in canRemainOpen. With coins on, energy 0 and a
  // release active, a session may not stay open, yet the cause is not a run-out.
  in.depleted = snapshot.coinsEnabled && snapshot.energy <= 0 && !snapshot.outageRelease;
  return WebAutoTrackManager::evaluate(in);
}

// The new generation is published before the tunnels are killed, so whoever reads it during the
// kill already sees the raised value.
void BlockingEngine::cutWebTunnelsLocked(const std::set<std::string> &sessionIds) {
  ++policyGeneration;
  publishedPolicyGeneration->store(policyGeneration);
  tunnelRegistry->abortiveKill(sessionIds);
}

// Order matters: decide, create holds, save the rows, and only then send OPENs, cut tunnels and
// send CLOSEs. It does nothing once removalInert is set.
void BlockingEngine::webAutoTrackReconcile(std::optional<WebEnergySnapshot> energy) {
  if (removalInert) {
    return;
  }
  // This has to be a copy. oldById below keeps pointers into it while currentState.webSessions is
  // replaced further down.
  const std::vector<WebAutoTrackSessionState> oldRows =
      currentState.webSessions.value_or(std::vector<WebAutoTrackSessionState>{});
  const double now = autoTrackNow();
  const WebEnergySnapshot snapshot = energy.value_or(liveWebEnergySnapshotLocked());
  // The count rises on each pass made while the coins are out. An OPEN in flight still carries the
  // older number, so applyWebOpenSuccess can tell that it crossed a run-out.
  if (snapshot.coinsEnabled && snapshot.energy <= 0 && !snapshot.outageRelease) {
    ++webDepletionGeneration;
  }
  const bool holdsChanged = reevaluateWebStopHoldsLocked();
  // With another owner and no rows there is nothing to close, but changed holds must still be
  // saved. Rows left over from an earlier owner go through the full pass.
  if (lastWebMeteringOwner != "daemon" && oldRows.empty()) {
    if (holdsChanged) {
      persistState();
    }
    return;
  }

  WebAutoTrackManager::Decision decision = webAutoTrackDecisionLocked(now, snapshot);
  std::set<std::string> openBefore;
  std::map<std::string, const WebAutoTrackSessionState *> oldById;
  for (const auto &row : oldRows) {
    oldById.emplace(row.sessionId, &row);
    if (!row.reblockEpoch) {
      openBefore.insert(row.sessionId);
    }
  }

  // This runs before the new rows are stored, so recordWebDepletionFeedbackLocked still finds the
  // session open. The openBefore test keeps a row that is already closing from being reported
  // again on each pass.
  for (const auto &row : decision.sessions) {
    if (row.depletionClose.value_or(false) && openBefore.contains(row.sessionId)) {
      const bool stop = row.stopRequested.value_or(false);
      log("web depletion close: session=" + log::escapeOutside(row.sessionId) +
          " domain=" + log::escapeOutside(row.domain) +
          " stamped with the coins out stop=" + (stop ? "true" : "false"));
      if (!stop) {
        recordWebDepletionFeedbackLocked(row.domain);
      }
    }
  }

  bool marked = false;
  // A stop outranks a depletion as the cause. When no hold is created, holdCreated stays unset and
  // the next pass tries again.
  for (auto &row : decision.sessions) {
    const bool stop = row.stopRequested.value_or(false);
    if (row.holdCreated.value_or(false) || (!stop && !row.depletionClose.value_or(false))) {
      continue;
    }
    const WebHoldCause cause = stop ? WebHoldCause::stop : WebHoldCause::depletion;
    if (cause == WebHoldCause::depletion && beaconReleaseActive) {
      continue;
    }
    if (createWebStopHoldIfArmedLocked(row.domain, row.sessionId, cause, now, false)) {
      row.holdCreated = true;
      marked = true;
    }
  }

  // Saved before any request goes out, so the stored state already shows which sessions are
  // closing.
  if (decision.sessions != oldRows || holdsChanged || marked) {
    currentState.webSessions = decision.sessions;
    persistState();
  }

  std::vector<std::string> reblockedNow;
  for (const auto &row : decision.sessions) {
    const auto old = oldById.find(row.sessionId);
    if (row.stopRequested.value_or(false) && row.reblockEpoch && old != oldById.end() &&
        !old->second->reblockEpoch) {
      reblockedNow.push_back(row.sessionId);
    }
  }
  if (!reblockedNow.empty()) {
    log("web R1: reblock_requested → closed-pending " + webListText(reblockedNow) +
        " (tunnels killed below, close retried until confirmed)");
  }

  // An equal-token omission forces one sync per session and token. If session A is omitted at
  // token 7, the first pass syncs and later passes at 7 do not; at token 8 it syncs again. A row
  // without a token cannot force one.
  if (!decision.equalTokenOmissions.empty()) {
    std::map<std::string, std::int64_t> tokens;
    for (const auto &row : decision.sessions) {
      if (row.openToken) {
        tokens.emplace(row.sessionId, *row.openToken);
      }
    }
    bool forced = false;
    for (const auto &id : decision.equalTokenOmissions) {
      const auto token = tokens.find(id);
      if (token == tokens.end()) {
        continue;
      }
      const auto already = webInvariantForcedFor.find(id);
      if (already == webInvariantForcedFor.end() || already->second != token->second) {
        webInvariantForcedFor[id] = token->second;
        forced = true;
      }
    }
    if (forced) {
      log("web lease INVARIANT FAILURE (equal-token omission) for " +
          webListText(decision.equalTokenOmissions) +
          " — forcing ONE authoritative re-sync (sessions kept charging)");
      forceSync();
    }
  }
  // Ids that are no longer omitted are forgotten, so a later omission can force a sync again even
  // at the same token.
  const std::set<std::string> omitted(decision.equalTokenOmissions.begin(),
                                      decision.equalTokenOmissions.end());
  std::erase_if(webInvariantForcedFor,
                [&](const auto &entry) { return !omitted.contains(entry.first); });

  // Per-session bookkeeping is trimmed to the stored rows; otherwise entries of removed sessions
  // would pile up.
  std::set<std::string> stored;
  for (const auto &row : decision.sessions) {
    stored.insert(row.sessionId);
  }
  std::erase_if(webTunnelFenceBySession,
                [&](const auto &entry) { return !stored.contains(entry.first); });
  webCloseBackoff.retainIf([&](const std::string &id) { return stored.contains(id); });

  for (const auto &domain : decision.opens) {
    performWebOpen(domain);
  }

  const std::set<std::string> leaseLost(decision.leaseLostSessionIds.begin(),
                                        decision.leaseLostSessionIds.end());
  std::set<std::string> closedNow;
  // This loop handles only sessions that were open before the pass. Without that test each CLOSE
  // retry would cut tunnels again and lengthen the domain's OPEN back-off.
  for (const auto &close : decision.closes) {
    if (!openBefore.contains(close.session.sessionId)) {
      continue;
    }
    closedNow.insert(close.session.sessionId);
    // The backend dropped the session while the site stays open: opening it
    // again at the next report would bill a new session each time.
    if (leaseLost.contains(close.session.sessionId)) {
      const double wait =
          webOpenBackoff.recordFailure(close.session.domain, clock->monotonicSeconds());
      log("web lease lost for session=" + log::escapeOutside(close.session.sessionId) +
          " domain=" + log::escapeOutside(close.session.domain) + " → closing; next OPEN in " +
          std::to_string(static_cast<int>(wait)) + " s at the earliest");
    }
  }
  if (!closedNow.empty()) {
    cutWebTunnelsLocked(closedNow);
  }
  // Here rows that were already closing are included, which is how a failed CLOSE gets repeated.
  // performWebClose drops those still in flight or backing off.
  for (const auto &close : decision.closes) {
    performWebClose(close);
  }
}

} // namespace qm
