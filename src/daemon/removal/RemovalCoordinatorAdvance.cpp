// Committing a removal and carrying its marker through the checkpoints on
// disk to the finisher. Every step is re-entered from the marker after a
// crash, so each one tolerates having run before.
#include "daemon/removal/RemovalCoordinator.h"

#include "daemon/dns/FilterStateWriter.h"
#include "daemon/removal/RemovalBoot.h"
#include "daemon/removal/RemovalHandovers.h"
#include "daemon/removal/RemovalManifest.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace qm {

namespace {

constexpr double kTeardownTimeoutSeconds = 30;

std::string filterStatePath(const std::string &stateDir) { return stateDir + "/filter_state.json"; }

} // namespace

// Every write of an existing marker goes through here with the lock settings createMarker also
// uses. When a checkpoint save returns false, advance gives up the pass and a later tick takes the
// step up again.
bool RemovalCoordinator::save(const RemovalMarkerDoc &doc, const std::string &path) {
  return RemovalFiles::save(doc, path, {env_.lockPath, env_.lockTimeout, env_.lockEnv}, env_.log);
}

// A checkpoint keeps the time of its first success: one already present returns true without a
// write. On a failed save the mark stays only in the caller's copy of the document, and the
// callers here return without advancing further, so the marker on disk still shows the step as
// open.
bool RemovalCoordinator::setCheckpointAndSave(RemovalMarkerDoc &doc, const char *name, double at) {
  if (doc.checkpoint(name)) {
    return true;
  }
  doc.setCheckpoint(name, at);
  return save(doc, env_.markerPath);
}

// --- Commit --------------------------------------------------------------------------------

void RemovalCoordinator::commit(const std::vector<std::int64_t> &actionIds,
                                const RemovalCredential &readWith, double now) {
  // Builds the marker for rows the server has applied and leaves locking, fencing and writing to
  // createMarker. The pending record's origin is copied only when that record names one of the
  // rows being committed; a pending removal with another id says nothing about these.
  RemovalMarkerDoc doc = RemovalMarkerDoc::newDocument(env_.mode, actionIds, now);
  const std::set<std::int64_t> ids(actionIds.begin(), actionIds.end());
  if (const auto pending = env_.engine->removalPending();
      pending && ids.contains(pending->actionId) && pending->origin) {
    doc.object["origin"] = *pending->origin;
  }
  // One id found in appliedInRequest is enough to ask for the notice. The wish is stored in the
  // marker so that it survives a restart; maybeNotifyBlockingOff acts on it much later.
  if (std::any_of(ids.begin(), ids.end(),
                  [&](std::int64_t id) { return appliedInRequest.contains(id); })) {
    doc.object["notifyBlockingOff"] = true;
  }
  createMarker(
      std::move(doc), now, "applied delete_daemon " + RemovalHandovers::idList(ids),
      [this, readWith] { return env_.engine->fenceForRemovalCommit(readWith); },
      [this] {
        // Without a last read time, readFeedAndMaybeCommit skips its interval check, so the feed
        // is read again as soon as it is next called.
        lastFeedReadAt_.reset();
        env_.log("COMMIT dropped: the credential changed while the applied feed was read; "
                 "re-reading");
      });
}

// Commits with an empty list of action ids, since no server row stands behind it. The reason goes
// into commitKind, and the condition that allowed the commit is tested again by the fence while
// the removal lock is held.
void RemovalCoordinator::commitWithoutRow(RowlessKind kind, double now) {
  const std::string kindText =
      kind == RowlessKind::accountDeleted ? "accountDeleted" : "neverEnrolled";
  RemovalMarkerDoc doc = RemovalMarkerDoc::newDocument(env_.mode, {}, now);
  doc.object["commitKind"] = kindText;
  doc.object["origin"] = "app_missing";
  createMarker(
      std::move(doc), now, kindText + " (no row)",
      [this, kind] {
        // Passed as a callback and not as a value, so the enrollment can be read when the fence
        // runs and not when the commit was first considered. An unset enrollment hook answers
        // false.
        return env_.engine->fenceForRowlessRemovalCommit(kind, [this] {
          return env_.enrollment && env_.enrollment() == EnrollmentMarker::Status::neverEnrolled;
        });
      },
      [this, kindText] {
        env_.log("COMMIT " + kindText +
                 " refused under the lock: its condition no longer holds; blocking stays on");
      });
}

// The order is lock, look for a marker, fence, write. The lock lives only in the inner block,
// because advance afterwards saves through the same lock path. Until the fence succeeds nothing
// has been changed, so each earlier return simply leaves the commit for a later attempt.
void RemovalCoordinator::createMarker(RemovalMarkerDoc doc, double now, const std::string &what,
                                      const std::function<bool()> &fence,
                                      const std::function<void()> &refused) {
  bool created = false;
  {
    const auto lock = RemovalLock::take(env_.lockPath, env_.lockTimeout, env_.lockEnv);
    if (!lock) {
      env_.log("COMMIT deferred: an installer holds the removal lock");
      return;
    }
    if (regularFileAtMarkerPath()) {
      return; // the next tick advances the marker already there
    }
    // The last test before the write. It comes after the marker check, so a marker that already
    // exists is never fenced a second time from here.
    if (!fence()) {
      refused();
      return;
    }
    // Tells advance that the engine is already inert, so it does not call enterInertTeardown. It
    // stays set when the write below fails, as the fence is not undone.
    fenced_ = true;
    // The path is copied into the marker because maybeNotifyBlockingOff takes it from there when
    // it checks whether the app is gone.
    if (const auto path2 = env_.engine->removalPath2(); path2 && path2->lastKnownBundlePath) {
      doc.object["lastKnownBundlePath"] = *path2->lastKnownBundlePath;
    }
    env_.log("COMMIT: " + what);
    created = RemovalFiles::createExclusive(doc.serialised(), env_.markerPath);
  }
  if (!created) {
    env_.report("COMMIT marker could NOT be written; the engine stays inert and the commit is "
                "retried");
    return;
  }
  advance(std::move(doc), now);
}

// --- Advance -------------------------------------------------------------------------------

void RemovalCoordinator::advance(RemovalMarkerDoc doc, double now) {
  // When this process did not create the marker, for example after a restart, the engine has not
  // been fenced yet, and that must happen before any step below. The steps then run in a fixed
  // order; the first one that cannot finish ends the pass, and the next pass skips those whose
  // checkpoint is saved.
  if (!fenced_) {
    env_.engine->enterInertTeardown(true);
    fenced_ = true;
  }
  // By this phase all steps below are on record, so only starting and watching the helper remains.
  if (doc.phaseRemoving()) {
    spawnHelperIfDue(now);
    return;
  }
  // Written on every advance: only its first confirmation is a checkpoint.
  if (RemovalFiles::writeEmptyConfirmedReportingErrno(RemovalBoot::flagPath(env_.stateDir)) != 0) {
    env_.log("D1b: removal-requested could not be written; retried next tick");
    return;
  }
  if (!setCheckpointAndSave(doc, kFlagSet, now)) {
    return;
  }
  // Runs on every pass, not only the first. The empty state must be on disk before the teardown
  // starts.
  if (!ensureEmptyFilterState()) {
    env_.log("D4: the EMPTY filter state could not be written; retried next tick");
    return;
  }
  if (!setCheckpointAndSave(doc, kEmptyWritten, now)) {
    return;
  }
  // The checkpoint is saved after the call returns. A crash in between makes the next pass tear
  // down again, where the opposite order could skip a teardown that never ran.
  if (!doc.checkpoint(kTeardownStarted)) {
    env_.engine->teardownSync(kTeardownTimeoutSeconds);
    if (!setCheckpointAndSave(doc, kTeardownStarted, now)) {
      return;
    }
  }
  // The session ids are taken once, after the teardown, and later passes reuse the saved
  // settlement. A marker without a commit time counts as committed at 0.
  if (!doc.settlement()) {
    doc.setSettlementOnce(doc.commitAt().value_or(0), env_.engine->removalSessionIds());
    if (!save(doc, env_.markerPath)) {
      return;
    }
  }
  if (!doc.acksDone() && !ack(doc, env_.markerPath, now, false)) {
    return;
  }
  // verifyTeardown sets both checkpoints together, so a marker that has only one of them goes
  // through the verification again.
  if ((!doc.checkpoint(kTeardownVerified) || !doc.checkpoint(kQuarantineSettled)) &&
      !verifyTeardown(doc, now)) {
    return;
  }
  // Gives no result on purpose of flow: whether or not a notice is shown, the removal goes on.
  maybeNotifyBlockingOff(doc, now);
  if (!doc.checkpoint(kLenientServed) && !serveLeniently(doc)) {
    return;
  }
  // Saved before the helper starts, so that a crash in between resumes at the early branch for
  // this phase and starts the helper from there.
  doc.object["phase"] = "removing";
  if (!save(doc, env_.markerPath)) {
    return;
  }
  env_.log("phase removing; spawning the helper");
  spawnHelperIfDue(now);
}

bool RemovalCoordinator::filterStateIsEmpty() const {
  return FilterStateWriter::isEmptyTerminal(filterStatePath(env_.stateDir));
}

bool RemovalCoordinator::ensureEmptyFilterState() {
  // Retired first: no lease heartbeat may rewrite the file after this.
  env_.publisher->retire();
  // Success is judged by reading the file, before and after the write, and not by the publisher's
  // word. An already empty file is left alone, which keeps repeated passes cheap.
  if (filterStateIsEmpty()) {
    return true;
  }
  env_.publisher->publishEmptyTerminal(env_.stateDir);
  return filterStateIsEmpty();
}

// One reading of the filter state backs all three checkpoints, and one save writes them, so they
// reach the disk together or not at all.
bool RemovalCoordinator::verifyTeardown(RemovalMarkerDoc &doc, double now) {
  if (!filterStateIsEmpty()) {
    return false;
  }
  doc.setCheckpoint(kTeardownVerified, now);
  doc.setCheckpoint(kQuarantineSettled, now);
  doc.setCheckpoint(kPositivelyVerified, now);
  return save(doc, env_.markerPath);
}

void RemovalCoordinator::maybeNotifyBlockingOff(RemovalMarkerDoc &doc, double now) {
  // Tried on every pass until the phase changes, also while serveLeniently is still waiting. A
  // user who logs in during that wait can therefore still get the notice.
  const auto wanted = doc.object.find("notifyBlockingOff");
  if (wanted == doc.object.end() || *wanted != true || doc.blockingOffNotified() ||
      !doc.checkpoint(kPositivelyVerified) || !filterStateIsEmpty()) {
    return;
  }
  std::optional<std::string> bundlePath;
  if (const auto path = doc.object.find("lastKnownBundlePath");
      path != doc.object.end() && path->is_string()) {
    bundlePath = path->get<std::string>();
  }
  // Asked twice: before the notice is recorded, and again after the save, since the app may have
  // returned or the user logged out meanwhile. In that second case the notice stays recorded but
  // is not sent.
  const auto appGoneWithUser = [&]() -> std::optional<RemovalNotifier::ConsoleUser> {
    if (env_.appPresence(bundlePath) != AppPresence::absent) {
      return std::nullopt;
    }
    return env_.consoleUser();
  };
  if (!appGoneWithUser()) {
    return;
  }
  // Recorded before it is sent: the notice is shown at most once.
  doc.setBlockingOffNotified(now);
  if (!save(doc, env_.markerPath)) {
    return;
  }
  const auto user = appGoneWithUser();
  if (!user) {
    return;
  }
  const auto locale =
      RemovalNotifier::locale(user->home, user->uid, RemovalManifest{env_.mode}.appIdentifier());
  const auto rendered =
      RemovalNotifier::render(RemovalNotifier::Kind{RemovalNotifier::Kind::blockingOff}, locale);
  env_.notifyCommands->run(
      RemovalNotifier::argv(rendered, *user, RemovalNotifier::hasSound(user->home)),
      env_.notifyTimeout);
}

// The wall clock is used once per commit time, to fix an end on the elapsed clock. Supposing a
// window of 60 s, a commit at 1000 first seen at wall time 1020 and elapsed 500 has 40 s left and
// ends at elapsed 540; at elapsed 510 the answer is 30, whatever the wall clock now says. The
// clamp limits a wrong clock to between no wait and one full window.
double RemovalCoordinator::lenientRemaining(double commitAt, double wallNow, double elapsed) {
  if (!lenientAnchor_ || lenientAnchor_->first != commitAt) {
    const double left =
        std::clamp(commitAt + kLenientWindowSeconds - wallNow, 0.0, kLenientWindowSeconds);
    lenientAnchor_ = std::make_pair(commitAt, elapsed + left);
  }
  return lenientAnchor_->second - elapsed;
}

// Ends in one of two ways: the window runs out, or evidence shows the committed state was served.
// Until then it returns false, which holds advance before the removing phase. A missing commit
// time becomes 0, which lies so far back that the cap applies at once.
bool RemovalCoordinator::serveLeniently(RemovalMarkerDoc &doc) {
  const double wall = env_.now();
  const double elapsed = env_.elapsedNow();
  const double commitAt = doc.commitAt().value_or(0);
  const double remaining = lenientRemaining(commitAt, wall, elapsed);
  if (remaining <= 0) {
    env_.log("D6: lenient cap reached");
    return setCheckpointAndSave(doc, kLenientServed, wall);
  }
  if (env_.lenientServes && env_.lenientServes->hasEvidence(commitAt, elapsed)) {
    env_.log("D6: every running extension and the app were served the committed state");
    return setCheckpointAndSave(doc, kLenientServed, wall);
  }
  // Looks again after a second, or sooner when the cap is nearer: with 0.4 s left the recheck
  // comes after 0.4 s.
  scheduleLenientRecheck(std::min(remaining, 1.0));
  return false;
}

void RemovalCoordinator::scheduleLenientRecheck(double after) {
  if (lenientRecheckPending_) {
    return;
  }
  lenientRecheckPending_ = true;
  env_.scheduleRecheck(queue_, after, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Cleared before the tick, because that tick may reach serveLeniently again and must be able
      // to schedule the next recheck. The weak pointer lets the coordinator be destroyed while a
      // recheck is outstanding.
      self->lenientRecheckPending_ = false;
      self->tick();
    }
  });
}

// --- The finisher --------------------------------------------------------------------------

void RemovalCoordinator::spawnHelperIfDue(double now) {
  // A helper already started is reaped before another is considered, so at most one runs at a
  // time. A finished helper falls through to the interval check below, as the marker is still in
  // the removing phase.
  if (helperPid_) {
    const auto outcome = env_.spawner->reap(*helperPid_);
    if (!outcome) {
      return; // still running
    }
    helperPid_.reset();
    // Exit values 0 and 75 both count as no failure and bring the retry interval back to its first
    // value. Any other value or kind of exit goes into the back-off.
    const bool fine =
        outcome->kind == RemovalHelperExit::exited && (outcome->value == 0 || outcome->value == 75);
    noteHelperOutcome(fine ? std::nullopt : std::optional(outcome->description()));
  }
  // A start time in the future means the wall clock went back: start now.
  if (lastSpawnAt_ && now >= *lastSpawnAt_ && now - *lastSpawnAt_ < helperRetryInterval_) {
    return;
  }
  // Set before the spawn, so a spawn that fails also waits out the interval.
  lastSpawnAt_ = now;
  const auto started = env_.spawner->spawn(RemovalHelperSpawn::plan(env_.program, env_.mode));
  if (const auto *failure = std::get_if<RemovalSpawnError>(&started)) {
    noteHelperOutcome("spawn FAILED errno=" + std::to_string(failure->error));
    return;
  }
  helperPid_ = std::get<pid_t>(started);
  env_.log("helper spawned pid=" + std::to_string(*helperPid_));
}

void RemovalCoordinator::noteHelperOutcome(const std::optional<std::string> &failure) {
  if (!failure) {
    helperRetryInterval_ = kHelperFirstRetry;
    lastHelperFailure_.reset();
    return;
  }
  // The same failure text again doubles the wait up to the cap and is not reported again: F, 2F,
  // 4F and so on from a first interval F. A different text is reported and starts again at F.
  if (failure == lastHelperFailure_) {
    helperRetryInterval_ = std::min(helperRetryInterval_ * 2, kHelperLongestRetry);
    return;
  }
  env_.report("helper " + *failure + "; retrying with backoff (from " +
              std::to_string(static_cast<int>(kHelperFirstRetry)) + " s, at most " +
              std::to_string(static_cast<int>(kHelperLongestRetry)) + " s)");
  lastHelperFailure_ = failure;
  helperRetryInterval_ = kHelperFirstRetry;
}

} // namespace qm
