// The web parts of a backend frame: the configuration-generation fence, the
// session lease, re-block diagnostics, orphan adoption; and the web-scoped
// hard deny and depletion feedback the other web paths share.
#include "daemon/core/BlockingEngine.h"

#include "daemon/autotrack/WebListText.h"

#include <algorithm>

namespace qm {

namespace {

bool flag(const std::optional<bool> &value) { return value.value_or(false); }

std::string orNil(const std::optional<std::string> &text) {
  return text ? log::escapeOutside(*text) : std::string("nil");
}

} // namespace

// Reads the energy a backend frame implies, without applying that frame to the current state. The
// outage release still comes from the engine, as the frame's own fields are not consulted for it.
WebEnergySnapshot BlockingEngine::frameEnergySnapshotLocked(const BlockingStateData &frame) const {
  WebEnergySnapshot snapshot;
  if (auto formula = EnergyFormula::from(frame)) {
    // The formula is not evaluated before its base time. With baseTime 1000 and a wall clock at
    // 990, it is evaluated at 1000.
    snapshot.energy = formula->energy(std::max(clock->wallSeconds(), formula->baseTime));
  } else {
    snapshot.energy = frame.energy;
  }
  snapshot.coinsEnabled = frame.coinsEnabled;
  snapshot.outageRelease = beaconReleaseActive;
  return snapshot;
}

// Gives a verdict and leaves the applied generation alone. With 5 applied, 5 and 6 pass, while 4,
// -1 and a missing number are refused; with nothing applied, a missing number passes.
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

// Takes over the backend's session list if its token is recent enough. An empty result means the
// frame was not accepted and the stored lease ids stand; an accepted one carries the frame for
// logWebReblockDiagnosisLocked.
BlockingEngine::WebLeaseIngest BlockingEngine::ingestWebLeaseTokenLocked(
    std::optional<std::int64_t> stateGen,
    const std::optional<std::vector<BlockingStateData::ActiveSession>> &active,
    bool strictlyNewer) {
  // Dropping the stamp turns off leaseFresh in webAutoTrackDecisionLocked until a later frame is
  // accepted. The ids and the high-water token are kept.
  if (!stateGen) {
    lastLeaseIngestAt.reset();
    log("web lease UNUSABLE for minting (no state_gen — fail closed until an ordered frame)");
    return {};
  }
  // A token without a list says nothing about sessions, so neither the stamp nor the high-water
  // token moves.
  if (!active) {
    return {};
  }
  const auto &applied = currentState.appliedWebLeaseHighWater;
  // strictlyNewer decides what an equal token means. With 7 applied, a strict call refuses 7 and
  // takes 8; a non-strict call takes 7 and refuses 6.
  if (applied && (strictlyNewer ? *applied >= *stateGen : *stateGen < *applied)) {
    std::vector<std::string> reblockIds;
    for (const auto &row : *active) {
      if (flag(row.isWeb) && flag(row.reblockRequested) && row.id) {
        reblockIds.push_back(*row.id);
      }
    }
    // The sorted order makes the log key the same for the same set of ids, however the frame lists
    // them, so repeats are recognised as repeats.
    std::sort(reblockIds.begin(), reblockIds.end());
    std::string joined;
    for (const auto &id : reblockIds) {
      joined += (joined.empty() ? "" : ",") + id;
    }
    const std::string key = std::to_string(*stateGen) + "|" + std::to_string(*applied) + "|" +
                            (strictlyNewer ? "true" : "false") + "|" + joined;
    if (auto repeats = webLeaseDiscardLog.admit(key, autoTrackNow())) {
      webDiagnosticLog("web lease frame DISCARDED (stale token " + std::to_string(*stateGen) +
                       " vs applied " + std::to_string(*applied) +
                       (strictlyNewer ? " strict" : "") + "; reblock_requested web rows " +
                       webListText(reblockIds) + "; repeats since last line: " +
                       std::to_string(*repeats) + "; re-logged every 600 s while repeating)");
    }
    return {};
  }
  // The list replaces the old set rather than adding to it, so a session the backend has dropped
  // disappears here. Web rows of other devices are included; the re-block ids below are worked out
  // with this device's id.
  syncedWebLeaseIds.clear();
  for (const auto &row : *active) {
    if (flag(row.isWeb) && row.id) {
      syncedWebLeaseIds.insert(*row.id);
    }
  }
  syncedWebReblockRequestedIds =
      WebAutoTrackManager::reblockRequestedIds(*active, currentState.deviceId);
  // Token and stamp move only after both id sets are replaced. Later frames are measured against
  // this token, and the decision measures freshness from this stamp.
  currentState.appliedWebLeaseHighWater = *stateGen;
  lastLeaseIngestAt = clock->monotonicSeconds();
  return {true, WebReblockDiagnosisFrame{*active, *stateGen}};
}

// Explains in the log why a requested re-block was not acted on, and changes no rows. A frame that
// was refused arrives as nullopt and logs nothing.
void BlockingEngine::logWebReblockDiagnosisLocked(
    const std::optional<WebReblockDiagnosisFrame> &frame) {
  if (!frame) {
    return;
  }
  const std::vector<WebAutoTrackSessionState> rows =
      currentState.webSessions.value_or(std::vector<WebAutoTrackSessionState>{});
  const auto skips = WebAutoTrackManager::reblockSkips(frame->activeSessions, rows,
                                                       currentState.deviceId, removalInert);
  const std::string stateGen = std::to_string(frame->stateGen);
  for (const auto &skip : skips) {
    // For a row already closing, the request is being carried out, so it gets a different message.
    // Adopted orphans are left out altogether, since their adoption as closed has its own log
    // line.
    const bool closing = skip.reason == WebAutoTrackManager::ReblockSkipReason::alreadyClosing;
    if (closing) {
      const auto local = std::find_if(rows.begin(), rows.end(), [&](const auto &row) {
        return row.sessionId == skip.sessionId;
      });
      if (local != rows.end() && flag(local->adoptedOrphan)) {
        continue;
      }
    }
    const std::string reason(WebAutoTrackManager::toString(skip.reason));
    // Session and reason together form the key, so a session whose reason changes is not muted by
    // its earlier reason.
    if (!webReblockSkipLog.admit(skip.sessionId + "|" + reason, autoTrackNow())) {
      continue;
    }
    const std::string session = log::escapeOutside(skip.sessionId);
    if (closing) {
      webDiagnosticLog("web R1: session " + session +
                       " already closed-pending, close retrying (reblock_requested seen again at "
                       "state_gen=" +
                       stateGen + "; not a skip)");
    } else {
      webDiagnosticLog(
          "web R1 SKIPPED: reblock_requested for session " + session +
          " not acted on (reason=" + reason + ", frame_device=" + orNil(skip.frameDeviceId) +
          ", local_device=" + orNil(skip.localDeviceId) +
          ", self_device=" + orNil(skip.selfDeviceId) + ", state_gen=" + stateGen + ")");
    }
  }
}

// Finds sessions the backend says this device's daemon owns but for which no local row exists.
// They are taken in as closing rows, not resumed. The frame must have passed the lease check,
// since an old list could name sessions that have ended.
void BlockingEngine::reconcileOrphanedWebSessions(const BlockingStateData &frame,
                                                  bool leaseAccepted) {
  const auto &self = currentState.deviceId;
  if (removalInert || !leaseAccepted || !frame.stateGen || !frame.activeSessions || !self ||
      self->empty()) {
    return;
  }
  std::vector<WebAutoTrackSessionState> rows =
      currentState.webSessions.value_or(std::vector<WebAutoTrackSessionState>{});
  std::set<std::string> local;
  for (const auto &row : rows) {
    local.insert(row.sessionId);
  }
  const double now = autoTrackNow();
  std::vector<std::string> adopted;
  for (const auto &session : *frame.activeSessions) {
    // A session without a device id fails the comparison with self, so it is not adopted.
    const bool owned = flag(session.isWeb) && flag(session.daemonOwned) && session.id &&
                       session.trackedRef && !session.trackedRef->empty() &&
                       session.deviceId == *self;
    // Each exclusion covers a session that is absent from the rows for a known reason: its OPEN
    // may not have been answered yet, its row was just removed while an older list still names it,
    // or an identity-change settle is still owed. Adopting the first kind would close a site that
    // is just opening.
    if (!owned || local.contains(*session.id) || webOpeningInFlight.contains(*session.trackedRef) ||
        std::find(recentlyRemovedWebSessionIds.begin(), recentlyRemovedWebSessionIds.end(),
                  *session.id) != recentlyRemovedWebSessionIds.end() ||
        pendingIdentityWebSettles.contains(*session.id)) {
      continue;
    }
    WebAutoTrackSessionState row;
    row.domain = *session.trackedRef;
    row.sessionId = *session.id;
    row.deviceId = *self;
    // A set reblockEpoch marks the row as closing, so heartbeats skip it and it is not counted as
    // open.
    row.reblockEpoch = now;
    row.openedAt = now;
    row.openToken = *frame.stateGen;
    // The stop request is carried over so that the next reconcile can create a stop hold for the
    // domain.
    if (flag(session.reblockRequested)) {
      row.stopRequested = true;
    }
    row.adoptedOrphan = true;
    rows.push_back(row);
    // Adding the id at once keeps a session listed twice in one frame from being adopted twice.
    local.insert(row.sessionId);
    adopted.push_back(row.sessionId + " (" + row.domain + ")");
  }
  if (adopted.empty()) {
    return;
  }
  currentState.webSessions = std::move(rows);
  persistState();
  webDiagnosticLog("web reconcile: adopting orphan session(s) " + webListText(adopted) +
                   " as CLOSED (reshield=now, state_gen " + std::to_string(*frame.stateGen) + ")");
}

// Closes all open web sessions, fails the waiting mints and asks for a sync. The last two happen
// even when no session was open.
void BlockingEngine::webScopedHardDenyLocked(const std::string &reason) {
  // Raised first so that OPENs sent earlier are caught on return. One sent at 3 that completes at
  // 4 fails the hardDenyWindow check and is closed at once.
  ++webHardDenyGeneration;
  const double now = autoTrackNow();
  const bool depleted = currentState.coinsEnabled && liveEnergy() <= 0 && !beaconReleaseActive;
  if (depleted) {
    ++webDepletionGeneration;
  }
  std::set<std::string> openIds;
  if (currentState.webSessions) {
    for (const auto &row : *currentState.webSessions) {
      if (!row.reblockEpoch) {
        openIds.insert(row.sessionId);
      }
    }
  }
  if (!openIds.empty()) {
    // A non-empty openIds proves that the optional holds a value, so it may be dereferenced here.
    auto &rows = *currentState.webSessions;
    for (auto &row : rows) {
      if (openIds.contains(row.sessionId) && !row.reblockEpoch) {
        row.reblockEpoch = now;
        if (depleted) {
          row.depletionClose = true;
        }
      }
    }
    // All open rows are stamped before this second loop, so the feedback call finds none open and
    // falls back to the domain's last row.
    for (auto &row : rows) {
      if (!openIds.contains(row.sessionId) || !flag(row.depletionClose)) {
        continue;
      }
      const bool stop = flag(row.stopRequested);
      log("web depletion close: session=" + log::escapeOutside(row.sessionId) +
          " domain=" + log::escapeOutside(row.domain) + " (web-scoped hard deny)");
      if (!stop) {
        recordWebDepletionFeedbackLocked(row.domain);
      }
      if (flag(row.holdCreated) || (!stop && beaconReleaseActive)) {
        continue;
      }
      const WebHoldCause cause = stop ? WebHoldCause::stop : WebHoldCause::depletion;
      // Hold creation changes only the hold list, never `rows`.
      if (createWebStopHoldIfArmedLocked(row.domain, row.sessionId, cause, now, false)) {
        row.holdCreated = true;
      }
    }
    // The CLOSE loop works on a copy and so does not depend on the stored rows staying unchanged
    // through the calls in between. Rows that were closing before this call are not sent here;
    // reconcile repeats those.
    const std::vector<WebAutoTrackSessionState> closed = rows;
    persistState();
    cutWebTunnelsLocked(openIds);
    for (const auto &row : closed) {
      if (openIds.contains(row.sessionId)) {
        performWebClose({row, WebAutoTrackManager::reshieldAt(row.reblockEpoch, now)});
      }
    }
  }
  failAllPendingMintsLocked(reason);
  forceSync();
}

// Picks the session to name in the feedback: the domain's last open row, or failing that its last
// row. Given A closing, B open and C closing, it names B. With no row at all the feedback is
// recorded without a session.
void BlockingEngine::recordWebDepletionFeedbackLocked(const std::string &domain) {
  std::optional<std::string> sessionId;
  if (currentState.webSessions) {
    const WebAutoTrackSessionState *lastOfDomain = nullptr;
    const WebAutoTrackSessionState *lastOpen = nullptr;
    for (const auto &row : *currentState.webSessions) {
      if (row.domain != domain) {
        continue;
      }
      lastOfDomain = &row;
      if (!row.reblockEpoch) {
        lastOpen = &row;
      }
    }
    if (const auto *chosen = lastOpen != nullptr ? lastOpen : lastOfDomain) {
      sessionId = chosen->sessionId;
    }
  }
  depletionFeedback.record(domain, DepletionTargetKind::website, accountEpoch,
                           clock->monotonicSeconds(), sessionId);
}

} // namespace qm
