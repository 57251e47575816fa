// How a reading becomes observations, how the app's own filter operations
// are noted, and the answers to the switched-off notices.
#include "app/lock-in/LockInAppCoordinator.h"

#include "base/log/LogLine.h"
#include "lock-in/LockInAccount.h"

#include <algorithm>
#include <utility>

namespace qm {
namespace {

// Only times, awake time or samples moved: such changes are written at most
// this often.
constexpr std::uint64_t trackerPersistIntervalNs = 15'000'000'000;
// An off period counts against the streak only within its grace period of
// awake time; a notice offers the grace only to a fresh one.
constexpr std::int64_t countingAwakeLimitMs = 60'000;
// Compared with a strict less-than, so an episode with exactly 5 s of awake time is no longer
// fresh.
constexpr std::uint64_t freshAwakeLimitNs = 5'000'000'000;
// Only recordReading checks this age, so the coverage does not become due without a reading.
constexpr std::uint64_t coverageRefreshNs = 300'000'000'000;

// Every control other than blockingService gets the filter's reason. The value goes into each
// reading, on readings included.
const char *reasonOf(LockInControl control) {
  return control == LockInControl::blockingService ? "service_off" : "filter_off";
}

// An episode opened or closed, or moved to another boot.
bool episodesMoved(const LockInEpisodeTracker &before, const LockInEpisodeTracker &after) {
  // Different sizes settle it at once. The loop below covers equal sizes, where one key may have
  // replaced another or an episode may have moved to another boot. A close and reopen under the
  // same key in the same boot is not seen here; persistTrackerIfDue writes that one because of its
  // queued flag.
  if (before.open.size() != after.open.size()) {
    return true;
  }
  for (const auto &[key, episode] : after.open) {
    const auto it = before.open.find(key);
    if (it == before.open.end() || it->second.bootSessionUUID != episode.bootSessionUUID) {
      return true;
    }
  }
  return false;
}

} // namespace

void LockInAppCoordinator::recordFirstOnIfNeeded() {
  // Read once, so that both controls are judged against the same boot.
  const std::optional<std::string> boot = env_.bootSessionUUID();
  const LockInFirstOnLatch before = firstOn_;
  queueFirstOn(LockInControl::blockingService, boot);
  queueFirstOn(LockInControl::contentFilter, boot);
  if (firstOn_ != before) {
    persist(firstOnKey, firstOn_.toJson());
  }
}

// Returns true only when an item went into the queue, which recordReading uses to decide on a
// flush. The latch may change here without being stored: each caller compares firstOn_ with an
// earlier copy and persists it.
bool LockInAppCoordinator::queueFirstOn(LockInControl control,
                                        const std::optional<std::string> &boot) {
  const LockInFirstOnLatch::Outcome outcome =
      firstOn_.enqueueFirstOn(control, heldCredential(), boot, queue_);
  const std::string text(rawValue(control));
  if (outcome.writeFailed) {
    logLine(text + " first on not queued (write failed); retrying later");
  }
  if (!outcome.queued) {
    return false;
  }
  logLine(text + " first on of this boot (item " + outcome.queued->episodeId + ")");
  return true;
}

// Called before each use of the operations below, so records left by another launch or boot are
// settled before new ones are added or marked. Nothing is written when reconcileLaunch reports no
// change.
void LockInAppCoordinator::reconcileFilterOperations() {
  // Copied before reconciling, so that only newly held ids are logged and not those already held.
  const std::set<std::string> heldBefore = filterOperations_.holding;
  if (!filterOperations_.reconcileLaunch(env_.bootSessionUUID(), env_.processStartNs(),
                                         env_.nowNs())) {
    return;
  }
  persist(ownOperationsKey, filterOperations_.toJson());
  for (const std::string &id : filterOperations_.holding) {
    if (heldBefore.count(id) == 0) {
      logLine("content_filter own swap of an earlier launch or boot (op " + log::escapeOutside(id) +
              "): held until a fresh on");
    }
  }
}

void LockInAppCoordinator::noteFilterOperationRequested(
    const std::string &id, const std::optional<LockInExtensionVersion> &target) {
  reconcileFilterOperations();
  LockInFilterOperations::Operation operation;
  operation.id = id;
  // Boot and process start are stored with the operation so that reconcileLaunch can compare them
  // with those of a later launch. An unknown boot is stored as an empty string.
  operation.bootSessionUUID = env_.bootSessionUUID().value_or("");
  operation.processStartNs = env_.processStartNs();
  operation.requestedAtNs = env_.nowNs();
  operation.target = target;
  filterOperations_.operations.push_back(std::move(operation));
  // Pruned before the write, so the stored record matches what stays in memory.
  filterOperations_.prune();
  persist(ownOperationsKey, filterOperations_.toJson());
}

void LockInAppCoordinator::noteFilterOperationStarted(const std::string &id) {
  reconcileFilterOperations();
  // The copy shows whether marking changed anything; a call that changes nothing neither writes
  // nor logs.
  const LockInFilterOperations before = filterOperations_;
  filterOperations_.markStarted(id);
  if (filterOperations_.sameAs(before)) {
    return;
  }
  persist(ownOperationsKey, filterOperations_.toJson());
  logLine("content_filter own swap started (op " + log::escapeOutside(id) +
          "): its off readings are ours until a fresh on");
}

// Ending an operation does not lift a hold by itself. That happens at the end of recordReading,
// once releaseHoldIfSettled accepts a reading.
void LockInAppCoordinator::noteFilterOperationEnded(const std::string &id, bool endsAtReboot) {
  const std::uint64_t now = env_.nowNs();
  reconcileFilterOperations();
  const LockInFilterOperations before = filterOperations_;
  filterOperations_.markEnded(id, endsAtReboot, now);
  if (!filterOperations_.sameAs(before)) {
    persist(ownOperationsKey, filterOperations_.toJson());
  }
}

// Order matters here: the filter's hold is worked out first because it suppresses the reading,
// then the tracker and the first-on latch take the reading, and only then may the hold be
// released.
void LockInAppCoordinator::recordReading(LockInControl control, LockInReadingState state,
                                         bool suppressed,
                                         const std::optional<LockInFilterSnapshot> &filter,
                                         std::optional<std::uint64_t> observedAtNs) {
  const std::uint64_t now = env_.nowNs();
  const std::optional<std::string> boot = env_.bootSessionUUID();
  const bool isFilter = control == LockInControl::contentFilter;
  const std::string text(rawValue(control));

  bool own = false;
  if (isFilter) {
    reconcileFilterOperations();
    // The records are judged at the snapshot's own time, not at the time of this call.
    if (filter &&
        filterOperations_.observe(filter->records, env_.processStartNs(), filter->nowNs)) {
      persist(ownOperationsKey, filterOperations_.toJson());
    }
    own = filterOperations_.isHolding();
  }
  // These two entries describe the latest reading only, and offCountsNow relies on them. An
  // unknown state is stored as not off.
  suppressedNow_[control] = suppressed || own;
  offReadNow_[control] = state == LockInReadingState::off;

  // Due when never fetched, when the clock is behind the stored time (the unsigned subtraction
  // would wrap), or at an age of 300 s: fetched at 1,000 s, it is due at exactly 1,300 s.
  if (!coverageFetchedAtNs_ || now < *coverageFetchedAtNs_ ||
      now - *coverageFetchedAtNs_ >= coverageRefreshNs) {
    fetchStrictCoverage();
  }

  LockInReading reading;
  reading.control = control;
  reading.state = state;
  reading.suppressed = suppressed || own;
  reading.reason = reasonOf(control);
  reading.credential = heldCredential();
  reading.bootSessionUUID = boot;
  reading.nowNs = now;
  reading.processStartNs = env_.processStartNs();
  // While paused the reading carries no sample, so sleep cannot be added to the awake time.
  // Otherwise the snapshot's observation time wins over the caller's.
  if (!awakeAccrualPaused_) {
    const bool snapshotTime = filter && filter->observedAtNs;
    reading.awakeSample = LockInReading::AwakeSample{
        env_.uptimeNs(), snapshotTime ? filter->observedAtNs : observedAtNs};
  }

  // Each step works on a copy that is kept only once its observation is on
  // disk, so a failed write repeats the transition at the next reading.
  const LockInEpisodeTracker before = tracker_;
  const bool hadEpisode = tracker_.open.count(text) != 0;
  std::vector<LockInObservation> queued;
  bool writeFailed = false;
  // Two passes are enough for a close followed by an open. If only the second write fails, the
  // close stands and the next reading retries just the open.
  for (int call = 0; call < 2; ++call) {
    LockInEpisodeTracker working = tracker_;
    const std::optional<LockInObservation> observation = working.ingest(reading);
    // Even without an observation the working copy is kept, because its awake time or sample may
    // have moved.
    if (!observation) {
      tracker_ = std::move(working);
      break;
    }
    // The queue must not keep an item whose write failed: the tracker stays at its old state, so
    // the next reading produces the transition again and would queue it twice.
    if (queue_.enqueue(*observation, /*keepOnFailure=*/false) ==
        LockInQueue::EnqueueResult::writeFailed) {
      writeFailed = true;
      break;
    }
    tracker_ = std::move(working);
    queued.push_back(*observation);
    // An off reading under another account closed the old episode; the same
    // reading opens the new account's at once.
    if (state != LockInReadingState::off || observation->kind != LockInKind::offClose) {
      break;
    }
  }
  // A newly opened episode asks for coverage whatever its age, since offCountsNow needs it. An
  // episode that replaces another in the same call does not count as new here.
  if (!hadEpisode && tracker_.open.count(text) != 0) {
    fetchStrictCoverage();
  }
  for (const LockInObservation &observation : queued) {
    logLine(text + " " + std::string(rawValue(observation.kind)) + " (episode " +
            observation.episodeId + ")");
  }
  if (writeFailed) {
    logLine(text + " transition not queued (write failed); retrying at the next reading");
  }
  persistTrackerIfDue(before, !queued.empty(), now);

  const LockInFirstOnLatch firstOnBefore = firstOn_;
  // Only the caller's flag is tested, so an on reading during our own swap is still recorded.
  // Without a known boot there is nothing to tie it to.
  if (state == LockInReadingState::on && !suppressed && boot) {
    firstOn_.recordOn(control, *boot, now);
  }
  // Tried at each reading, off ones included, so a first on whose write failed earlier gets
  // another chance.
  const bool firstOnQueued = queueFirstOn(control, boot);
  if (firstOn_ != firstOnBefore) {
    persist(firstOnKey, firstOn_.toJson());
  }
  if (!queued.empty() || firstOnQueued) {
    hopToFlush();
  }

  // Released last, so the reading that ends the hold was itself still suppressed and the next off
  // reading is the first to count. Only the snapshot's observation time is passed on; the caller's
  // is not used.
  if (isFilter &&
      filterOperations_.releaseHoldIfSettled(state == LockInReadingState::on,
                                             filter ? filter->observedAtNs : std::nullopt)) {
    persist(ownOperationsKey, filterOperations_.toJson());
    logLine("content_filter read on after our own swap: its off readings count again");
  }
}

void LockInAppCoordinator::persistTrackerIfDue(const LockInEpisodeTracker &before, bool queued,
                                               std::uint64_t nowNs) {
  if (tracker_ == before) {
    return;
  }
  // The first test keeps the unsigned subtraction from wrapping when the last write lies ahead of
  // the clock. With a write at 100 s, a change at 114 s waits and one at 115 s is written.
  const bool intervalPassed =
      nowNs >= lastPersistNs_ && nowNs - lastPersistNs_ >= trackerPersistIntervalNs;
  if (queued || episodesMoved(before, tracker_) || intervalPassed) {
    persist(trackerKey, tracker_.toJson());
    lastPersistNs_ = nowNs;
  }
}

void LockInAppCoordinator::setAwakeAccrualPaused(bool paused) {
  if (paused == awakeAccrualPaused_) {
    return;
  }
  awakeAccrualPaused_ = paused;
  if (paused) {
    // What accrued stays; sampling restarts after the pause.
    for (auto &[key, episode] : tracker_.open) {
      // Without this, the first sample after waking would be measured against one from before the
      // pause.
      episode.clearSample();
    }
  }
  logLine(paused ? "awake accrual paused (sleep)" : "awake accrual resumed (wake)");
}

// Answers from the latest readings and stored records without fetching anything. Whatever is
// missing makes the answer false, except where noted below.
bool LockInAppCoordinator::offCountsNow(LockInControl control) const {
  const auto suppressed = suppressedNow_.find(control);
  const auto off = offReadNow_.find(control);
  if ((suppressed != suppressedNow_.end() && suppressed->second) || off == offReadNow_.end() ||
      !off->second) {
    return false;
  }
  const std::optional<std::string> boot = env_.bootSessionUUID();
  const std::string text(rawValue(control));
  const auto episode = tracker_.open.find(text);
  if (!boot || episode == tracker_.open.end() || episode->second.bootSessionUUID != *boot) {
    return false;
  }
  // Missing awake time counts as zero. The division drops the rest, so 59,999.9 ms still counts
  // and 60,000 ms does not.
  const std::int64_t awakeMs =
      static_cast<std::int64_t>(episode->second.awakeNs.value_or(0) / 1'000'000);
  if (awakeMs >= countingAwakeLimitMs) {
    return false;
  }
  // The control must have been seen on in this boot before the off began.
  const auto seen = firstOn_.earliest.find(text);
  // Equal times fail too: an on recorded at the very moment the episode opened is not earlier.
  if (seen == firstOn_.earliest.end() || seen->second.bootSessionUUID != *boot ||
      seen->second.atNs >= episode->second.openedNs) {
    return false;
  }
  const auto &stored = vault_.stored();
  // Coverage fetched for one token says nothing about another, so it must match the token stored
  // now.
  if (!coverage_ || !stored ||
      LockInAccount::fingerprint(stored->token) != coverage_->tokenFingerprint) {
    return false;
  }
  if (!LockInStrictCoverage::sameDevice(coverage_->deviceId, episode->second.deviceId)) {
    return false;
  }
  // An absent strictBrokenNow is taken as not broken.
  if (!coverage_->strictOn || coverage_->strictBrokenNow.value_or(false)) {
    return false;
  }
  return coverage_->coveredControls.count(text) != 0;
}

// Undecided takes precedence over both other answers: it is returned when the given fingerprint is
// not that of the stored token, or no token is stored. Without a fingerprint that check is
// skipped.
LockInAppCoordinator::GraceAnswer
LockInAppCoordinator::graceApplies(LockInControl control,
                                   const std::optional<std::string> &tokenFingerprint) const {
  const bool counts = offCountsNow(control);
  const auto episode = tracker_.open.find(std::string(rawValue(control)));
  // A missing episode looks fresh here but cannot lead to applies, because offCountsNow is already
  // false for it. At 4 s of awake time grace applies; at 5 s the off may still count, but grace no
  // longer applies.
  const bool fresh = episode == tracker_.open.end() || !episode->second.awakeNs ||
                     *episode->second.awakeNs < freshAwakeLimitNs;
  if (tokenFingerprint) {
    const auto &stored = vault_.stored();
    if (!stored || LockInAccount::fingerprint(stored->token) != *tokenFingerprint) {
      return GraceAnswer::undecided;
    }
  }
  return counts && fresh ? GraceAnswer::applies : GraceAnswer::doesNotApply;
}

} // namespace qm
