// The one place a blocking-state frame enters the engine: guards, the
// configuration-generation verdict, the copy into the persisted state, and
// everything that depends on the policy.
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingStateWords.h"

namespace qm {

namespace {

const char *const notOwnedByDaemon = "web metering no longer owned by daemon";

const char *sourceName(BlockingEngine::StateSource source) {
  return source == BlockingEngine::StateSource::deviceSync ? "deviceSync" : "sseEmbedded";
}

// The four lists a frame narrows to this device, or leaves to the account.
void applyDeviceNarrowing(BlockingState &state, const BlockingStateData &frame,
                          BlockingEngine::StateSource source) {
  if (source == BlockingEngine::StateSource::deviceSync && frame.deviceBlockedDomains) {
    state.blockedDomains = *frame.deviceBlockedDomains;
    state.blockedApps = frame.deviceBlockedApps.value_or(frame.blockedApps);
    state.autoTrackDomains = frame.deviceAutoTrackDomains.value_or(frame.autoTrackDomains);
    state.autoTrackApps = frame.deviceAutoTrackApps.value_or(frame.autoTrackApps);
    state.deviceNarrowGen = frame.enforcementGen;
    return;
  }
  // A pushed frame of the same generation carries only the account lists; the
  // device-narrowed lists of that generation stay in force.
  if (source == BlockingEngine::StateSource::sseEmbedded && state.deviceNarrowGen &&
      frame.enforcementGen && *state.deviceNarrowGen == *frame.enforcementGen) {
    return;
  }
  state.blockedDomains = frame.blockedDomains;
  state.blockedApps = frame.blockedApps;
  state.autoTrackDomains = frame.autoTrackDomains;
  state.autoTrackApps = frame.autoTrackApps;
  state.deviceNarrowGen.reset();
}

// What a frame that changed the hard domains' sources calls for, decided from
// the lists before and after. Both are thousands of names: they are gone
// before an apply builds its own from the state.
struct HardListChange {
  enum class Kind { none, changed, added, removed };
  Kind kind = Kind::none;
  std::size_t domainsAfter = 0;
};

HardListChange hardListChange(const HardDomainSources &sourcesBefore, const BlockingState &state) {
  const std::vector<std::string> hardBefore = sourcesBefore.effectiveHardDomains();
  const std::vector<std::string> hardAfter = state.effectiveHardDomains();
  using Kind = HardListChange::Kind;
  if (!hardBefore.empty() && !hardAfter.empty() && hardBefore != hardAfter) {
    return {Kind::changed, hardAfter.size()};
  }
  if (hardBefore.empty() && !hardAfter.empty()) {
    return {Kind::added, hardAfter.size()};
  }
  if (!hardBefore.empty() && hardAfter.empty()) {
    return {Kind::removed, 0};
  }
  return {};
}

} // namespace

bool BlockingEngine::updateState(const BlockingStateData &frame, StateSource source, bool recovery,
                                 std::optional<double> getDispatchedAtMono) {
  const bool deviceSync = source == StateSource::deviceSync;
  if (accountDeletionLatched() && !recovery) {
    log(std::string("updateState: account confirmed deleted → ignoring frame (source=") +
        sourceName(source) + ")");
    return false;
  }
  if (removalInert) {
    log(std::string("updateState: removal committed → ignoring frame (source=") +
        sourceName(source) + ")");
    return false;
  }
  if (removalFrameObserver) {
    removalFrameObserver();
  }
  if (recovery) {
    if (!webConfigGenVerdictLocked(frame.enforcementGen)) {
      log("updateState: recovery frame REJECTED by the config-gen fence before any side effect → "
          "staying latched");
      return false;
    }
    clearWebStateForIdentityChange(std::nullopt, clock->wallSeconds(), "account recovery");
  }
  if (deviceSync) {
    authTokenInvalid = false;
  }
  onBeaconBackendSyncSucceeded();

  // The hard domains' sources as the frame finds them, held from the memo
  // tunnel admission keeps anyway: a frame that leaves them as they were
  // (every poll at rest) then needs neither list derived to tell that nothing
  // is to be applied again.
  webTunnelHardDomains.of(currentState);
  const std::shared_ptr<const HardDomainSources> hardSourcesBefore = webTunnelHardDomains.sources();

  const bool passes = webConfigGenVerdictLocked(frame.enforcementGen);
  if (passes && frame.enforcementGen) {
    currentState.appliedWebEnforcementGen = *frame.enforcementGen;
  }
  const WebLeaseIngest ingest =
      ingestWebLeaseTokenLocked(frame.stateGen, frame.activeSessions, false);
  reconcileAppSessionMembership(frame, deviceSync ? getDispatchedAtMono : std::nullopt);
  reconcileOrphanedWebSessions(frame, ingest.accepted);
  logWebReblockDiagnosisLocked(ingest.diagnosisFrame);

  if (!passes) {
    log("config frame STALE (enforcement_gen) — applied token-validity + the state_gen lease + "
        "the lease reconcile (last-known config); nothing else");
    webAutoTrackReconcile(std::nullopt);
    if (lastWebMeteringOwner != "daemon") {
      failAllPendingMintsLocked(notOwnedByDaemon);
    }
    tryResolvePendingMints();
    if (deviceSync) {
      reconcileOrphanedAppSessions(frame);
    }
    return false;
  }

  if (recovery) {
    unlatchAccountDeletionLocked();
  }
  ++stateUpdateGeneration;

  BlockingState &state = currentState;
  const bool wasBlocking = state.shouldBlock;
  state.energy = frame.energy;
  state.webBlockingEnabled = frame.webBlockingEnabled;
  state.coinsEnabled = frame.coinsEnabled;
  applyDeviceNarrowing(state, frame, source);
  state.notifyMacosLowLp = frame.notifyMacosLowLp.value_or(false);
  state.notifyMacosNoLp = frame.notifyMacosNoLp.value_or(true);
  state.notifyMacosHighLp = frame.notifyMacosHighLp.value_or(false);
  state.notifyMacosAutoTrackStart = frame.notifyMacosAutoTrackStart.value_or(true);
  state.notifyMacosAutoTrackStop = frame.notifyMacosAutoTrackStop.value_or(true);
  state.notifyMacosAppBlocked = frame.notifyMacosAppBlocked.value_or(true);
  state.lowLpThreshold = frame.lowLpThreshold.value_or(2.0);
  state.highLpThreshold = frame.highLpThreshold.value_or(10.0);
  state.shouldBlock = frame.shouldBlock;
  // Situation lists come only with the device's own poll.
  if (deviceSync) {
    state.situationBlockedDomains = frame.situationBlockedDomains;
    state.situationBlockedApps = frame.situationBlockedApps;
    state.situationMeteredDomains = frame.situationMeteredDomains;
    state.situationMeteredApps = frame.situationMeteredApps;
    state.meteredLaneFrozen = frame.meteredLaneFrozen;
  }
  state.blockReason = frame.display.blockReason;
  state.activeTaskTitle = frame.display.activeTaskTitle;
  state.activeTaskEarnRate = frame.display.activeTaskEarnRate;
  lastCalendarBlocking = frame.calendarBlocking;
  if (frame.webMeteringOwner) {
    didSyncWebConfig = true;
    lastWebMeteringOwner = *frame.webMeteringOwner;
  }
  lastMeteredShouldServe = frame.meteredShouldServe.value_or(std::vector<std::string>{});

  if (frame.userId) {
    const std::string userText = std::to_string(*frame.userId);
    if (syncedUserId != userText) {
      syncedUserId = userText;
      if (removalAccountObserver) {
        removalAccountObserver();
      }
    }
  }

  refreshMeteredPrefixSet();
  webAutoTrackReconcile(frameEnergySnapshotLocked(frame));
  if (lastWebMeteringOwner != "daemon") {
    failAllPendingMintsLocked(notOwnedByDaemon);
  }
  tryResolvePendingMints();
  if (deviceSync) {
    reconcileOrphanedAppSessions(frame);
  }

  // The fail-closed clock restarts, and the clock-tamper baseline with it.
  const double wallNow = clock->wallSeconds();
  const double monoNow = clock->monotonicSeconds();
  state.lastSync = wallNow;
  lastSyncMonotonic = monoNow;
  lastObservedWall = wallNow;
  lastObservedMonotonic = monoNow;
  clockTamperLatched = false;

  persistState();
  // The frame's word on shouldBlock, then what it means here: a block the
  // engine engaged itself (at 0 coins, say) that the frame lifts is said to
  // be lifted, and the sites blocked whatever shouldBlock says are named.
  const char *change = wasBlocking == frame.shouldBlock ? ""
                       : frame.shouldBlock              ? "the backend engages blocking; "
                                                        : "the backend lifts blocking; ";
  log("Sync ok: energy=" + BlockingStateWords::coins(frame.energy) +
      " shouldBlock=" + (frame.shouldBlock ? "true" : "false") +
      " domains=" + std::to_string(frame.blockedDomains.size()) +
      " apps=" + std::to_string(frame.blockedApps.size()) + " → " + change +
      blockedWords(frame.energy));

  // Sources as they were: so is the list, and nothing below could fire. Else
  // both lists decide, the earlier one derived from the sources held.
  if (!hardSourcesBefore->matches(currentState)) {
    const HardListChange change = hardListChange(*hardSourcesBefore, currentState);
    switch (change.kind) {
    case HardListChange::Kind::changed:
      log("Blocked list changed, re-applying");
      applyBlocking();
      break;
    case HardListChange::Kind::added:
      // Says what changed: the sites blocked, which stay blocked whatever
      // shouldBlock says (always-blocked ones do).
      log("Site blocking applied: " + std::to_string(change.domainsAfter) +
          " domain(s) (energy=" + BlockingStateWords::coins(frame.energy) + ")");
      applyBlocking();
      break;
    case HardListChange::Kind::removed:
      log("Site blocking removed: no domain left to block (energy=" +
          BlockingStateWords::coins(frame.energy) + ")");
      removeBlocking();
      break;
    case HardListChange::Kind::none:
      break;
    }
  }

  if (auto formula = EnergyFormula::from(frame)) {
    currentFormula = *formula;
    energyAnchor = EnergyClockAnchor::capture(wallNow, formula->baseTime, monoNow);
    scheduleThresholdTimer(*formula);
  }
  scheduleCalendarBlockTimer(frame);
  return true;
}

} // namespace qm
