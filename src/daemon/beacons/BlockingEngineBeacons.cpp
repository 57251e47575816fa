// The engine's outage release: while backend sync fails, poll the beacons,
// fold their signed verdicts into the release lease, keep the outage chain's
// durable facts in the witness record, and engage or end the release. Only a
// fresh, counted "down" verdict after an outage chain of at least 300 s of
// this boot releases enforcement; everything else keeps it.
#include "daemon/beacons/BeaconLog.h"
#include "daemon/beacons/OutageReleaseGate.h"
#include "daemon/core/BlockingEngine.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

constexpr double beaconPollInterval = 60;
constexpr double beaconPollTimeout = 10;
// Chain maturity comes first, lease length second, both in seconds. The establish line in
// reconcileBeaconRelease writes out the 300 again and has to follow a change here.
constexpr BeaconLeaseV2::ConfigV2 leaseConfig{300, 900};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Integer seconds of a wall time, toward zero. Real dates are far inside the
// range; anything else clamps rather than overflowing.
std::int64_t integerSeconds(double seconds) {
  // Infinity and NaN have no integer value, and clamping would let NaN through to an undefined
  // cast.
  if (!std::isfinite(seconds)) {
    return 0;
  }
  // The bound of 9.0e18 stays below 2^63, about 9.22e18, so the cast fits. Truncation takes -1.9
  // to -1.
  return static_cast<std::int64_t>(std::clamp(std::trunc(seconds), -9.0e18, 9.0e18));
}

std::string integerSecondsOr(const std::optional<double> &seconds) {
  return seconds ? std::to_string(integerSeconds(*seconds)) : "-";
}

// A noop is no failure: the record already says what the change would have said.
bool failed(BeaconWitnessResult result) {
  return result == BeaconWitnessResult::conflict || result == BeaconWitnessResult::contended;
}

} // namespace

// The string is stored as the record's scope and as the key of its marks, so renaming it would
// orphan the origin and marks already on disk.
std::string BlockingEngine::beaconWitnessEnv() const {
  return environment_.mode == DaemonMode::dev ? "staging" : "prod";
}

// Asks the engine's clocks, while arming and success stamping ask the store's boot closure. The
// two must agree, or an armed origin never counts as live.
std::optional<std::string> BlockingEngine::bootTimeval() const {
  return BeaconWitnessStore::bootId(*environment_.clocks);
}

// Carries the wall-clock times only; the monotonic deadline that decides eligibility stays inside
// the engine.
BeaconReleaseStatus BlockingEngine::beaconReleaseStatus() const {
  return BeaconReleaseStatus{
      beaconReleaseActive, beaconV2ReleaseSinceWall, beaconV2ReceiptDeadlineWall,
      beaconReleaseActive ? std::optional<std::string>("signed_outage_chain") : std::nullopt};
}

// A corrupt record turns commits into conflicts, so it is moved aside before the first one is
// needed.
void BlockingEngine::beaconV2StartupHygiene() { beaconQuarantineCorruptWitnessIfNeeded(); }

void BlockingEngine::startBeaconPollingIfNeeded() {
  // The timer doubles as the sign that polling is on, so repeated sync failures arm it once.
  if (beaconPollTimer || beaconClients.empty()) {
    return;
  }
  log("BEACON: backend sync failing → arming 60s Beacon poll");
  pollBeaconsOnce();
  auto weak = weakSelf();
  // The engine owns the timer and the timer owns this closure; a strong reference would keep both
  // alive for good.
  beaconPollTimer = makeTimer(beaconPollInterval, [weak] {
    if (auto engine = weak.lock()) {
      engine->pollBeaconsOnce();
    }
  });
}

void BlockingEngine::pollBeaconsOnce() {
  // A tick that finds a poll still running is dropped, not queued, so slow beacons cannot pile up
  // rounds.
  if (beaconPollInFlight) {
    return;
  }
  beaconPollInFlight = true;
  // Clients are immutable values: the copy polls on the sync queue without
  // touching engine state.
  syncQueue->async([weak = weakSelf(), clients = beaconClients] {
    std::vector<BeaconRound> rounds;
    rounds.reserve(clients.size());
    for (const auto &client : clients) {
      rounds.push_back(client.poll(beaconPollTimeout));
    }
    // The engine is not held during the polls, so it may be gone by now, and then the rounds are
    // discarded.
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    // Taken before the hop to the engine's queue, so time spent waiting there counts against a
    // verdict's freshness. All rounds of the batch share it.
    const double receiptMono = engine->clock->monotonicSeconds();
    engine->queue->async([weak, rounds = std::move(rounds), receiptMono] {
      if (auto again = weak.lock()) {
        // Cleared on the engine's queue, where the results are folded, so the flag and the phase
        // change together.
        again->beaconPollInFlight = false;
        again->ingestBeaconRoundBatch(rounds, receiptMono);
      }
    });
  });
}

// Folds each verdict first and reconciles once afterwards, so the release follows from the whole
// batch and not from the order of its rounds alone. The gate line comes last and shows the
// outcome.
void BlockingEngine::ingestBeaconRoundBatch(const std::vector<BeaconRound> &rounds,
                                            double receiptMono) {
  if (rounds.empty()) {
    return;
  }
  const double wall = clock->wallSeconds();
  const auto boot = bootTimeval();
  for (const auto &round : rounds) {
    // Rounds of another kind leave the phase alone and only show up in the gate line as
    // unreachable.
    if (const auto *v2 = std::get_if<V2Round>(&round)) {
      foldV2Round(*v2, receiptMono, wall, boot);
    }
  }
  reconcileBeaconRelease();
  logBeaconGate(rounds, receiptMono, boot);
}

// Brings the phase up to date with the record, lets the reducer judge the verdict, then saves its
// sequence and adjusts the deadline. The order matters: hydration copies saved marks into the
// phase, so saving this sequence first would make the verdict look like a replay of itself.
void BlockingEngine::foldV2Round(const V2Round &round, double mono, double wall,
                                 const std::optional<std::string> &witnessBoot) {
  const BeaconLeaseV2::PhaseV2 hydrated =
      hydratePhaseV2(beaconWitnessStore.read(), mono, witnessBoot);
  // Noted before the reducer replaces the phase; afterwards it could not be told whether this
  // verdict ended the lease.
  const bool releasedWithLease = beaconReleaseActive && hydrated.lease.has_value();
  const BeaconLeaseV2::Verdict event{round.beacon, {round.backend, round.sequence, round.valid},
                                     round.nonce,  mono,
                                     wall,         witnessBoot};
  beaconPhaseV2 =
      BeaconLeaseV2::reduceV2(hydrated, event, leaseConfig, BeaconLeaseV2::countsValidNotReplayed)
          .phase;
  // An invalid verdict has been through the reducer, but it may not move a mark or the deadline.
  if (!round.valid) {
    return;
  }

  // The accepted sequence becomes durable, so a restarted daemon refuses
  // the same verdict.
  const std::string env = beaconWitnessEnv();
  const BeaconWitnessRecord record = beaconWitnessStore.read();
  const auto slice = record.highWaterSlice(env, beaconWitnessStore.provenanceEnv);
  const auto mark = slice.find(round.beacon);
  // A missing mark counts as 0, so sequence 0 is not written. With a mark of 5, sequences 4 and 5
  // leave the file alone and 6 is committed.
  if ((mark == slice.end() && round.sequence > 0) ||
      (mark != slice.end() && mark->second < round.sequence)) {
    const auto result = beaconWitnessStore.commit(
        BeaconWitnessMutation::AdvanceHighWater{env, round.beacon, round.sequence},
        record.generation);
    // A failed save does not undo the fold: the phase in memory carries on. Since corruption is
    // one cause of a conflict, the record is checked for it.
    if (failed(result)) {
      log(BeaconLog::format("error", {{"event", "k2_highwater_advance_failed"},
                                      {"result", witnessResultName(result)}}));
      beaconQuarantineCorruptWitnessIfNeeded();
    }
  }

  if (round.backend == "down") {
    // Only a new or restarted lease moves the deadline: a verdict that left
    // the lease as it was cannot extend it.
    if (beaconPhaseV2.lease && beaconPhaseV2.lease != hydrated.lease) {
      // Both are schema integers (below 2^53), so the difference is exact.
      const double fresh =
          static_cast<double>(std::max<std::int64_t>(0, round.freshUntil - round.signedNow));
      // Signed at 1000 and fresh until 1120, a verdict received at monotonic 500 holds until 620.
      // A span below zero becomes 0, which puts the deadline at the receipt itself and so already
      // past. The monotonic value decides; the wall value is for status and logs.
      beaconV2ReceiptDeadlineMono = mono + fresh;
      beaconV2ReceiptDeadlineWall = wall + fresh;
    }
  } else if (round.backend == "up") {
    // Without a deadline the release is not eligible, so the reconcile after the batch ends it.
    beaconV2ReceiptDeadlineMono.reset();
    beaconV2ReceiptDeadlineWall.reset();
    // The hint is left only when this verdict took the lease away from an active release; the next
    // reconcile uses it as the logged reason.
    if (releasedWithLease && !beaconPhaseV2.lease && beaconV2ReleaseSinceWall) {
      beaconExitReasonHint = "signed_up";
      beaconExitLeaseIdHint = integerSeconds(*beaconV2ReleaseSinceWall);
    }
  }
}

// Gives the origin only if it was armed for this environment, on this clock base and in this boot,
// and no later success has ended its outage. Arming, hydration and the release decision all rest
// on this answer.
std::optional<double>
BlockingEngine::beaconLiveK2OriginStoreBase(const BeaconWitnessRecord &record,
                                            const std::optional<std::string> &witnessBoot) const {
  const std::string env = beaconWitnessEnv();
  if (record.scopeEnv != env || record.base != BeaconWitnessRecord::clockBase || !witnessBoot ||
      record.bootId != witnessBoot || !record.k2OriginMono) {
    return std::nullopt;
  }
  std::optional<double> success = record.lastSuccess(witnessBoot, env);
  // The success in memory stands in when its stamp could not be written. With 50 on disk and 70 in
  // memory, 70 counts, and an origin at 60 is over.
  if (beaconLastK2SuccessStoreMono) {
    success =
        std::max(success.value_or(*beaconLastK2SuccessStoreMono), *beaconLastK2SuccessStoreMono);
  }
  // An origin older than a success belongs to an outage that already ended.
  if (success && *record.k2OriginMono < *success) {
    return std::nullopt;
  }
  return record.k2OriginMono;
}

// Returns an updated copy; beaconPhaseV2 changes only when the caller stores the reducer's result.
BeaconLeaseV2::PhaseV2
BlockingEngine::hydratePhaseV2(const BeaconWitnessRecord &record, double mono,
                               const std::optional<std::string> &witnessBoot) const {
  BeaconLeaseV2::PhaseV2 phase = beaconPhaseV2;
  phase.bootId = witnessBoot;
  if (auto origin = beaconLiveK2OriginStoreBase(record, witnessBoot)) {
    // The chain's age on the store clock, carried over to the engine clock.
    const double age = std::max(0.0, beaconWitnessStore.now() - *origin);
    phase.k2Origin = BeaconLeaseV2::K2Origin{mono - age, witnessBoot};
  } else {
    // The record decides: an origin still in memory that is no longer live there is dropped.
    phase.k2Origin.reset();
  }
  for (const auto &[beacon, mark] :
       record.highWaterSlice(beaconWitnessEnv(), beaconWitnessStore.provenanceEnv)) {
    // Marks are only raised. Memory can be ahead of the file after a failed commit, so 7 in memory
    // stays 7 when the file says 5.
    auto found = phase.highWater.find(beacon);
    if ((found == phase.highWater.end() && mark > 0) ||
        (found != phase.highWater.end() && found->second < mark)) {
      phase.highWater[beacon] = mark;
    }
  }
  return phase;
}

namespace {

// Whether the release may stand: a lease of this boot, younger than 900 s on
// both clocks, a verdict still fresh at `mono`, and a live outage chain.
bool releaseEligible(const BeaconLeaseV2::PhaseV2 &phase, double mono, double wall,
                     const std::optional<std::string> &boot,
                     const std::optional<double> &receiptDeadline,
                     const std::optional<double> &liveOrigin) {
  const auto &lease = phase.lease;
  // Taking the larger elapsed time means that setting the wall clock back cannot stretch the
  // lease, while a jump forward of 1000 s ends it even if only 10 s passed. Comparisons are
  // strict: at the deadline itself the release is over.
  return boot && lease && lease->boot == boot && receiptDeadline && mono < *receiptDeadline &&
         std::max(wall - lease->originWall, mono - lease->originMono) < leaseConfig.leaseSeconds &&
         liveOrigin;
}

} // namespace

// Compares what the phase and the record allow with whether the release is active, and acts only
// on a difference, so calling it again without a change does nothing visible.
void BlockingEngine::reconcileBeaconRelease() {
  const double now = clock->monotonicSeconds();
  const double wall = clock->wallSeconds();
  const auto boot = bootTimeval();
  const BeaconWitnessRecord record = beaconWitnessStore.read();
  // The tick lets the reducer take account of passing time when no verdict arrived. It works from
  // the same record, time and boot as the eligibility check below.
  beaconPhaseV2 = BeaconLeaseV2::reduceV2(hydratePhaseV2(record, now, boot),
                                          BeaconLeaseV2::Tick{now, wall, boot}, leaseConfig, {})
                      .phase;
  const auto origin = beaconLiveK2OriginStoreBase(record, boot);

  if (releaseEligible(beaconPhaseV2, now, wall, boot, beaconV2ReceiptDeadlineMono, origin)) {
    if (beaconReleaseActive) {
      return;
    }
    // A lease exists only once the reducer found the chain mature; the age
    // here only picks the word logged.
    const double age = beaconWitnessStore.now() - *origin;
    // Set before the log line because its whole seconds also serve as the lease id there.
    beaconV2ReleaseSinceWall = wall;
    log(BeaconLog::format("decision",
                          {{"action", "establish"},
                           {"gate", "signed_v2_snapshot_released"},
                           {"k1", "valid"},
                           {"k2", age >= 300 ? "mature" : "immature"},
                           {"leaseId", integerSecondsOr(beaconV2ReleaseSinceWall)},
                           {"leaseUntil", integerSecondsOr(beaconV2ReceiptDeadlineWall)},
                           {"policy", "v2"}}));
    // Both flags go up before blocking is taken down, so code reached from enterOutageRelease that
    // looks at them finds the release in force.
    beaconReleaseActive = true;
    OutageReleaseGate::setActive(true);
    enterOutageRelease();
    return;
  }
  if (!beaconReleaseActive) {
    return;
  }

  std::string reason;
  // A hint wins, because the caller that left it knew the cause. Otherwise a missing or reached
  // deadline is named first, and the last branch also covers a lost origin or a changed boot.
  if (beaconExitReasonHint) {
    reason = *beaconExitReasonHint;
  } else if (!beaconV2ReceiptDeadlineMono || now >= *beaconV2ReceiptDeadlineMono) {
    reason = "freshness_lapsed";
  } else {
    reason = "lease_lapsed";
  }
  const std::string leaseId = beaconExitLeaseIdHint ? std::to_string(*beaconExitLeaseIdHint)
                                                    : integerSecondsOr(beaconV2ReleaseSinceWall);
  // Hints serve one expiry; left in place they would mislabel the next.
  beaconExitReasonHint.reset();
  beaconExitLeaseIdHint.reset();
  log(BeaconLog::format(
      "decision",
      {{"action", "expire"}, {"gate", reason}, {"leaseId", leaseId}, {"policy", "v2"}}));
  // The flags drop and the lease and deadlines go before exitOutageRelease, so blocking is not put
  // back while the release still reads as active, and a later release needs a new lease.
  beaconReleaseActive = false;
  OutageReleaseGate::setActive(false);
  beaconPhaseV2.lease.reset();
  beaconV2ReleaseSinceWall.reset();
  beaconV2ReceiptDeadlineMono.reset();
  beaconV2ReceiptDeadlineWall.reset();
  exitOutageRelease();
}

void BlockingEngine::enterOutageRelease() {
  log("🔓 BEACON RELEASE ENGAGED: signed ≥5-min outage chain confirmed → suspending local "
      "enforcement (15-min lease)");
  ++stateUpdateGeneration;
  removeBlocking();
  persistState();
  webAutoTrackReconcile(std::nullopt);
}

void BlockingEngine::exitOutageRelease() {
  log("🔒 BEACON RELEASE LAPSED: re-engaging local enforcement from last-known state");
  ++stateUpdateGeneration;
  persistState();
  // With no effective hard domains there is nothing to put back, and the release ends without
  // applying blocking.
  if (currentState.hasEffectiveHardDomains()) {
    applyBlocking();
  }
  webAutoTrackReconcile(std::nullopt);
}

// Ends the outage at once: polling stops, the success is recorded and the origin cleared, then the
// lease and deadlines go. The reconcile at the end finds nothing eligible and closes an active
// release.
void BlockingEngine::onBeaconBackendSyncSucceeded() {
  if (beaconPollTimer) {
    beaconPollTimer->cancel();
    beaconPollTimer.reset();
  }
  // A poll already running is not recalled. Its batch is still folded when it arrives, but cannot
  // release anything unless a new outage has armed an origin.
  beaconPollInFlight = false;
  if (beaconReleaseActive) {
    // Must be set before the reconcile below: the deadline is cleared by then, and without the
    // hint the expiry would be logged as lapsed freshness.
    beaconExitReasonHint = "backend_recovered";
    beaconExitLeaseIdHint =
        beaconV2ReleaseSinceWall
            ? std::optional<std::int64_t>(integerSeconds(*beaconV2ReleaseSinceWall))
            : std::nullopt;
  }
  beaconClearK2OnSuccess();
  // Only the lease goes: the high-water marks keep refusing old verdicts.
  beaconPhaseV2.lease.reset();
  beaconV2ReceiptDeadlineMono.reset();
  beaconV2ReceiptDeadlineWall.reset();
  reconcileBeaconRelease();
}

// Stamps the success first and clears the origin second. The stamp is a noop on a record without
// an origin, so the reverse order would lose it.
void BlockingEngine::beaconClearK2OnSuccess() {
  const std::string env = beaconWitnessEnv();
  const double storeNow = beaconWitnessStore.now();
  // Kept in memory before any file work, so the old origin stops counting in this process even if
  // both commits fail or the boot is unknown.
  beaconLastK2SuccessStoreMono = storeNow;
  if (const auto boot = beaconWitnessStore.boot()) {
    const BeaconWitnessRecord record = beaconWitnessStore.read();
    if ((record.bootId || record.k2OriginMono) && record.scopeEnv == env) {
      const auto result = beaconWitnessStore.commit(
          BeaconWitnessMutation::RecordSuccess{env, *boot, storeNow}, record.generation);
      if (failed(result)) {
        log(BeaconLog::format("error", {{"event", "k2_success_stamp_failed"},
                                        {"result", witnessResultName(result)}}));
        beaconQuarantineCorruptWitnessIfNeeded();
      }
    }
  }
  // Read again because the stamp raised the generation: after going from 3 to 4, a clear that
  // expected 3 would conflict.
  const BeaconWitnessRecord record = beaconWitnessStore.read();
  // Unlike the stamp, the clear does not ask which environment armed the origin.
  if (record.bootId || record.k2OriginMono) {
    const auto result =
        beaconWitnessStore.commit(BeaconWitnessMutation::ClearOrigin{}, record.generation);
    if (failed(result)) {
      log(BeaconLog::format("error", {{"event", "k2_clear_failed"},
                                      {"result", witnessResultName(result)},
                                      {"reason", "sync_success"}}));
      beaconQuarantineCorruptWitnessIfNeeded();
    }
  }
}

void BlockingEngine::beaconArmK2IfNeeded() {
  // A live origin is left alone. Rearming on each failure would restart the chain's age, and it
  // would never reach 300 s.
  if (beaconLiveK2OriginStoreBase(beaconWitnessStore.read(), bootTimeval())) {
    return;
  }
  const auto boot = beaconWitnessStore.boot();
  // An origin without a boot could never be matched later, so none is written.
  if (!boot) {
    return;
  }
  const BeaconWitnessRecord record = beaconWitnessStore.read();
  // Replaces whatever stale origin the record holds, be it from an earlier boot, another
  // environment or an outage that ended.
  const auto result = beaconWitnessStore.commit(
      BeaconWitnessMutation::RearmOrigin{beaconWitnessEnv(), *boot, beaconWitnessStore.now()},
      record.generation);
  // There is no second try here. Once a corrupt record is out of the way, the next call can arm
  // from generation 0.
  if (failed(result)) {
    log(BeaconLog::format("error",
                          {{"event", "k2_arm_failed"}, {"result", witnessResultName(result)}}));
    beaconQuarantineCorruptWitnessIfNeeded();
  }
}

// Only reports. Valid, invalid and unreachable add up to the number of rounds, and down plus up
// add up to valid.
void BlockingEngine::logBeaconGate(const std::vector<BeaconRound> &rounds, double mono,
                                   const std::optional<std::string> &witnessBoot) {
  int down = 0, up = 0, unreachable = 0, valid = 0, invalid = 0;
  for (const auto &round : rounds) {
    if (const auto *v2 = std::get_if<V2Round>(&round)) {
      ++(v2->valid ? valid : invalid);
      if (v2->valid) {
        // A valid verdict with a backend other than "down" is counted as up.
        ++(v2->backend == "down" ? down : up);
      }
    } else {
      ++unreachable;
    }
  }
  const auto origin = beaconLiveK2OriginStoreBase(beaconWitnessStore.read(), witnessBoot);
  // Worked out afresh from the phase at the receipt time, not copied from beaconReleaseActive.
  const bool released = releaseEligible(beaconPhaseV2, mono, clock->wallSeconds(), witnessBoot,
                                        beaconV2ReceiptDeadlineMono, origin);
  // Measured on the store clock, which counts time asleep. An age of 299.9 is immature, 300 is
  // mature, and no live origin means false.
  const bool mature =
      origin && std::max(0.0, beaconWitnessStore.now() - *origin) >= leaseConfig.k2MaturitySeconds;
  log(BeaconLog::format("gate", {{"rounds", std::to_string(rounds.size())},
                                 {"down", std::to_string(down)},
                                 {"up", std::to_string(up)},
                                 {"unreach", std::to_string(unreachable)},
                                 {"quarantined", "0"},
                                 {"v2valid", std::to_string(valid)},
                                 {"v2invalid", std::to_string(invalid)},
                                 {"released", released ? "true" : "false"},
                                 {"k2mature", mature ? "true" : "false"},
                                 {"leaseId", integerSecondsOr(beaconV2ReleaseSinceWall)},
                                 {"leaseUntil", integerSecondsOr(beaconV2ReceiptDeadlineWall)},
                                 {"policy", "v2"}}));
}

void BlockingEngine::beaconQuarantineCorruptWitnessIfNeeded() {
  // The closure may be unset in a substituted store, and calling an empty one throws. It returns
  // true only for a record it moved, so an ordinary conflict or a busy lock adds no line here.
  if (beaconWitnessStore.quarantineCorrupt && beaconWitnessStore.quarantineCorrupt()) {
    log(BeaconLog::format("error", {{"event", "k2_witness_corrupt_quarantined"}}));
  }
}

} // namespace qm
