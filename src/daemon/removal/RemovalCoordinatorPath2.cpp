// Path 2: when the menu-bar app has gone from the machine, the daemon asks
// the backend to hold its own removal ("app_missing"), tells the console
// user, and withdraws that request when the app comes back.
#include "daemon/removal/RemovalCoordinator.h"

#include "daemon/apps/AppPresenceObserver.h"
#include "daemon/core/RemovalOwner.h"
#include "daemon/removal/RemovalManifest.h"

#include <algorithm>

namespace qm {

namespace {

constexpr double kRescanAfterPause = 10.25;
constexpr double kPresenceScanSpacing = 1;
constexpr double kCancelFirstBackoff = 15;
constexpr double kCancelLongestBackoff = 60;
constexpr double kCancelBeforeCooldownEnds = 15;

const char *observationName(AppPresence presence) {
  switch (presence) {
  case AppPresence::present:
    return "present";
  case AppPresence::absent:
    return "absent";
  case AppPresence::incomplete:
    return "incomplete";
  // Leaves the switch for the return below, which also answers for a value outside the
  // enumeration.
  case AppPresence::observationFailed:
    break;
  }
  return "observationFailed";
}

} // namespace

void RemovalCoordinator::detect(double now, bool backstop) {
  // One detection step: choose between a recent app sighting and the disk, pass the result to the
  // presence policy, and act on its verdict. Backstop calls come by time and are throttled here;
  // requested scans come through runPresenceScan and are limited there.
  const auto pending = env_.engine->removalPending();
  if (backstop) {
    // While a path-2 removal is pending and the app looks present, every
    // tick looks, so that a reinstall cancels promptly.
    const bool reinstallWatch = pending && pending->origin == "app_missing" &&
                                (lastVerdict_ == AppPresencePolicy::Verdict::present ||
                                 lastVerdict_ == AppPresencePolicy::Verdict::paused);
    // A clock set back below the last run does not hold the step up; it runs at once. Only
    // backstop calls set lastDetectAt_, so a requested scan does not delay the next of them.
    if (!reinstallWatch && lastDetectAt_ && now - *lastDetectAt_ < kBackstopSeconds &&
        now >= *lastDetectAt_) {
      return;
    }
    lastDetectAt_ = now;
  }
  // Asked before any scan when a removal is pending, because a deleted account outranks both the
  // notice and the reinstall cancel.
  if (pending && accountDeletionDecides(now)) {
    return;
  }
  auto record = env_.engine->removalPath2().value_or(RemovalPath2State{});
  // Pruned first and in place, so the write of a new bundle path further down carries the pruned
  // list and does not bring old keys back.
  pruneQueuedNotices(record);

  // A sighting that counts as presence masks the disk, which is read all
  // the same: when the sighting expires, the disk must decide soon.
  AppPresence observation = AppPresence::present;
  std::optional<AppPeerSightings::Sighting> masking;
  if (auto sighting = env_.peers->recent(now)) {
    // A sighting counts as presence only if its executable can still be read. Otherwise masking
    // stays empty and the disk decides.
    if (const auto reading = AppPresenceObserver::reading(sighting->executablePath)) {
      if (reading->bundlePath && reading->bundlePath != record.lastKnownBundlePath) {
        record.lastKnownBundlePath = reading->bundlePath;
        // A failed write is retried at the next sighting.
        (void)env_.engine->setRemovalPath2(record);
      }
      masking = std::move(sighting);
    }
  }
  // The watches are armed before the disk is read: a change in between
  // then still brings a scan, instead of waiting for the backstop.
  if ((backstop || !watching_) && env_.presenceWatcher) {
    // Each backstop arms the watches again, which picks up a changed bundle path; other scans arm
    // them only if none are set. A change on disk asks for a scan without delay, and
    // requestPresenceScan spaces out bursts.
    watching_ = true;
    env_.presenceWatcher->watch(env_.presenceWatchPaths(record.lastKnownBundlePath), queue_,
                                [weak = weak_from_this()] {
                                  if (auto self = weak.lock()) {
                                    self->requestPresenceScan(0);
                                  }
                                });
  }
  const AppPresence disk = env_.appPresence(record.lastKnownBundlePath);
  if (!masking) {
    observation = disk;
  }
  armSightingExpiryRescan(masking, disk, now);
  // Both clocks go to the policy with the observation. Its absentSince is compared with the awake
  // clock in handleVerdict.
  const auto verdict = presencePolicy_.observe(observation, AwakeInstant{env_.awakeNow()},
                                               ElapsedInstant{env_.elapsedNow()});
  handleVerdict(verdict, now, false);
}

void RemovalCoordinator::armSightingExpiryRescan(
    const std::optional<AppPeerSightings::Sighting> &masking, AppPresence disk, double now) {
  // Just after the sighting stops counting (30 s), the disk decides.
  const auto rescanAfterExpiry = [&] {
    // A sighting at 100 looked at when now is 110 gives 100 - 110 + 30 + 0.5, a scan in 20.5 s.
    // The extra half second puts the scan after the expiry, so the same sighting cannot mask the
    // disk again.
    maskedRescanFor_ = masking->at;
    requestPresenceScan(masking->at - now + AppPeerSightings::recentSeconds + 0.5);
  };
  // With no sighting the disk has just decided, so no expiry is being waited for. A failed reading
  // does not replace the last good one.
  if (!masking) {
    maskedRescanFor_.reset();
    if (disk != AppPresence::observationFailed) {
      lastDiskReading_ = disk;
    }
    return;
  }
  // True if a rescan was already arranged for this sighting or an earlier one. A later sighting
  // moves the expiry, so the rescan has to be arranged anew.
  const bool newer = maskedRescanFor_ && masking->at >= *maskedRescanFor_;
  switch (disk) {
  case AppPresence::observationFailed:
    // A failed reading keeps an arranged rescan going but does not start one.
    if (newer) {
      rescanAfterExpiry();
    }
    return;
  case AppPresence::absent:
  case AppPresence::incomplete:
    // Starts a rescan when the disk changes from present to absent or incomplete behind a
    // sighting, and renews one already arranged.
    if (lastDiskReading_ == AppPresence::present || newer) {
      rescanAfterExpiry();
    }
    lastDiskReading_ = disk;
    return;
  case AppPresence::present:
    // The disk agrees with the sighting, so its expiry will change nothing and needs no rescan.
    maskedRescanFor_.reset();
    lastDiskReading_ = AppPresence::present;
    return;
  }
}

void RemovalCoordinator::handleVerdict(AppPresencePolicy::Verdict verdict, double now,
                                       bool finalScan) {
  using Verdict = AppPresencePolicy::Verdict;
  // With finalScan set, a gone verdict does nothing. The final scan is itself called from appGone,
  // which would otherwise be entered again from within.
  lastVerdict_ = verdict;
  if (verdict == Verdict::paused) {
    // One rescan is requested per pause, and only if an absence or an incomplete reading is being
    // timed. Any other verdict lets the next pause request its own.
    if (!pauseRearmed_ && (presencePolicy_.absentSince || presencePolicy_.incompleteSince)) {
      pauseRearmed_ = true;
      requestPresenceScan(kRescanAfterPause);
    }
    return;
  }
  pauseRearmed_ = false;
  switch (verdict) {
  case Verdict::present:
    wasGone_ = false;
    appPresent(now);
    break;
  case Verdict::absentWithinGrace:
    // The scan is set just past the end of the grace period. Supposing a grace of 60 s, an absence
    // since 100 seen at awake time 130 leaves 30 s, and the scan comes after 30.25 s.
    if (presencePolicy_.absentSince) {
      const double left = presencePolicy_.absentSince->seconds - env_.awakeNow() +
                          AppPresencePolicy::absenceGraceSeconds;
      requestPresenceScan(std::max(left, 0.0) + 0.25);
    }
    break;
  case Verdict::gone:
    if (!finalScan) {
      // True for the first gone verdict since the app was last present, which lets appGone try at
      // once. Only a present verdict resets it; a pause in between does not make a new edge.
      const bool edge = !wasGone_;
      wasGone_ = true;
      appGone(now, edge);
    }
    break;
  case Verdict::paused:
    break;
  }
}

void RemovalCoordinator::requestPresenceScan(double after) {
  // Due times are absolute on the awake clock, so that requests made at different moments can be
  // compared.
  const double awake = env_.awakeNow();
  double due = std::max(after, 0.0) + awake;
  // No more than one scan a second: the scan walks every user's folders.
  if (lastRequestedScanAt_ && *lastRequestedScanAt_ <= awake &&
      due <= *lastRequestedScanAt_ + kPresenceScanSpacing) {
    // With the last scan at 100, a request at 100.2 for an immediate scan is moved to 101. A last
    // scan later than the awake clock is ignored, so it cannot push the scan far ahead.
    due = *lastRequestedScanAt_ + kPresenceScanSpacing;
  }
  if (presenceScanDue_ && *presenceScanDue_ <= due) {
    return; // an earlier scan will run
  }
  // Only the latest request runs: an older scheduled step sees a newer
  // generation and does nothing.
  const auto generation = ++presenceScanGeneration_;
  presenceScanDue_ = due;
  // The scheduler takes a delay, hence the subtraction. The weak pointer makes a scan that
  // outlives the coordinator do nothing.
  env_.schedulePresenceScan(queue_, due - awake, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) {
      self->runPresenceScan(generation);
    }
  });
}

void RemovalCoordinator::runPresenceScan(std::uint64_t generation) {
  if (generation != presenceScanGeneration_) {
    return;
  }
  // Cleared before detect runs, because detect may request the next scan and would otherwise be
  // turned away by a due time already used.
  presenceScanDue_.reset();
  lastRequestedScanAt_ = env_.awakeNow();
  // Once a marker exists, or detection may not run, the watches have no further use and are
  // stopped.
  if (!loadMarker() && appDetectionMayRun()) {
    detect(env_.now(), false);
    publishStatus();
  } else {
    stopWatching();
  }
}

// A last look just before a step that is hard to take back. It reads the sighting and the disk
// afresh, and confirms only on an absent app or on a disk that has stayed incomplete for the whole
// tolerance. A readable sighting alone is enough to refuse.
bool RemovalCoordinator::finalScanConfirmsGone(double now, const std::string &before) {
  const auto record = env_.engine->removalPath2().value_or(RemovalPath2State{});
  const auto sighting = env_.peers->recent(env_.now());
  AppPresence observation = AppPresence::present;
  if (!sighting || !AppPresenceObserver::reading(sighting->executablePath)) {
    observation = env_.appPresence(record.lastKnownBundlePath);
    if (observation == AppPresence::absent) {
      return true;
    }
    const double awake = env_.awakeNow();
    // The start must not lie after the awake time, or the subtraction would say nothing useful
    // about how long the disk has been incomplete.
    if (observation == AppPresence::incomplete && presencePolicy_.incompleteSince &&
        presencePolicy_.incompleteSince->seconds <= awake &&
        awake - presencePolicy_.incompleteSince->seconds >=
            AppPresencePolicy::incompleteToleranceSeconds) {
      return true;
    }
  }
  env_.log("path 2: the app is not absent at the final scan before " + before + " (" +
           observationName(observation) + "); nothing done");
  // The contradicting observation still goes through the policy, so an app that is back is handled
  // now, including the cancel of a pending request.
  handleVerdict(presencePolicy_.observe(observation, AwakeInstant{env_.awakeNow()},
                                        ElapsedInstant{env_.elapsedNow()}),
                now, true);
  return false;
}

bool RemovalCoordinator::accountDeletionDecides(double now) {
  // True means the account deletion has taken over and the caller must stop. That holds for a held
  // latch, where nothing is done yet, and also after a commit attempt that was refused or
  // deferred.
  switch (env_.engine->removalAccountDeletion()) {
  case RemovalDeletionLatch::held:
    return true;
  case RemovalDeletionLatch::committable:
    commitWithoutRow(RowlessKind::accountDeleted, now);
    return true;
  case RemovalDeletionLatch::none:
    break;
  }
  return false;
}

void RemovalCoordinator::appGone(double now, bool edge) {
  if (accountDeletionDecides(now)) {
    return;
  }
  // A removal already pending is not queued again; what is left is to tell the user about it.
  if (const auto pending = env_.engine->removalPending()) {
    notifyQueued(*pending, now);
    return;
  }
  const auto credential = env_.engine->removalCredential();
  // Both conditions are needed: an install that never enrolled but does hold a credential can
  // still go through the backend below.
  if (env_.enrollment() == EnrollmentMarker::Status::neverEnrolled && !credential) {
    if (finalScanConfirmsGone(now, "the never-enrolled commit")) {
      commitWithoutRow(RowlessKind::neverEnrolled, now);
    }
    return;
  }
  // Set when an earlier request was cancelled or found to be foreign. It lasts until appPresent
  // clears it, so the daemon does not ask again for the same absence.
  if (env_.engine->removalPath2().value_or(RemovalPath2State{}).suppressRequeue == true) {
    return;
  }
  const std::string token = credential ? credential->token : "";
  // An attempt is due on the first gone verdict, when the token differs from the one that failed,
  // when there was no attempt yet, after the retry interval, or when the clock has gone back. If
  // token A was refused, token B is tried without waiting.
  const bool due = edge || (failedQueueToken_ && *failedQueueToken_ != token) ||
                   !lastPath2AttemptAt_ || now - *lastPath2AttemptAt_ >= kPath2RetrySeconds ||
                   now < *lastPath2AttemptAt_;
  if (!due) {
    if (failedQueueToken_) {
      notifyCannotQueue(now);
    }
    return;
  }
  if (!finalScanConfirmsGone(now, "the app_missing queue")) {
    return;
  }
  // Set before the request, so it holds for all outcomes except the curable failures below, which
  // reset it.
  lastPath2AttemptAt_ = now;
  const auto outcome = queue(RemovalOrigin::appMissing, now, std::nullopt);
  using Kind = QueueOutcome::Kind;
  switch (outcome.kind) {
  case Kind::appliedInRequest:
  case Kind::alreadyHeld:
    failedQueueToken_.reset();
    break;
  case Kind::queued:
    failedQueueToken_.reset();
    // The record is read from the engine and not from the outcome, so the notice matches what was
    // stored.
    if (const auto pending = env_.engine->removalPending()) {
      notifyQueued(*pending, now);
    }
    break;
  case Kind::failed:
    if (outcome.code == "no_credential" || outcome.code == "credential_invalid" ||
        outcome.code == "rejected") {
      // These three codes are tied to the credential, so the token is remembered: the same one
      // waits for the retry interval, while a new one is due at once.
      failedQueueToken_ = token;
      env_.log("path 2: the app is gone but this computer cannot queue its removal (" +
               outcome.code + "); blocking stays on");
      notifyCannotQueue(now);
    } else {
      // A retry may cure it: the next detection step tries again.
      lastPath2AttemptAt_.reset();
    }
    break;
  }
}

void RemovalCoordinator::appPresent(double now) {
  // A sighting of the app ends the absence: a later one may queue and notify afresh. The record is
  // written only if there is something to clear, since this runs on every present verdict.
  if (auto record = env_.engine->removalPath2()) {
    if (record->suppressRequeue == true || (record->q2aNotified && !record->q2aNotified->empty())) {
      record->suppressRequeue.reset();
      record->q2aNotified.reset();
      (void)env_.engine->setRemovalPath2(*record);
    }
  }
  postedCannotQueueUnrecorded_.clear();
  failedQueueToken_.reset();
  lastPath2AttemptAt_.reset();

  const auto pending = env_.engine->removalPending();
  if (!pending || pending->origin != "app_missing") {
    return; // a removal asked for in the app is never withdrawn here
  }
  const auto credential = env_.engine->removalCredential();
  if (!credential || credential->token.empty()) {
    return;
  }
  const std::string fp = RemovalOwner::fingerprint(credential->token);
  // A record without an owner passes this test and may be cancelled with the current token.
  if (pending->owner && *pending->owner != fp) {
    return; // it waits for its own credential
  }
  // The second comparison catches a clock set back. With a back-off of 15 and the next attempt at
  // 115, time 110 waits, but at time 50 the gap of 65 exceeds the back-off and the cancel is tried
  // now.
  if (cancelRetry_ && cancelRetry_->actionId == pending->actionId &&
      now < cancelRetry_->nextAttemptAt &&
      cancelRetry_->nextAttemptAt - now <= cancelRetry_->backoff) {
    return;
  }
  const std::string id = std::to_string(pending->actionId);
  const auto answer = env_.backend()->cancelPendingAction(pending->actionId, credential->token);
  if (const auto *error = std::get_if<BackendError>(&answer)) {
    backOffCancel(*pending);
    env_.log("the app is back but the cancel of " + id + " failed (" + describe(*error) +
             "); retried after a back-off");
    return;
  }
  if (std::get<RemovalCancelOutcome>(answer) == RemovalCancelOutcome::notPending) {
    // Applied meanwhile: the feed read commits it.
    lastFeedReadAt_.reset();
    // Keeps the cancel from being repeated on every scan until the feed has been read; a
    // successful read drops this back-off.
    backOffCancel(*pending);
    return;
  }
  cancelRetry_.reset();
  env_.log("the app is back: cancelled the path-2 removal " + id);
  // No suppression here: the app is present, so its next disappearance should be able to queue
  // again. The fingerprint keeps the clear from touching a record after the token has changed.
  clearPending(*pending, "the app is back (reinstall cancel)", fp, false);
}

void RemovalCoordinator::backOffCancel(const RemovalPendingState &record) {
  // Waits of 15, 30, 60 and then 60 again for the same action; another action starts at 15.
  const double backoff = cancelRetry_ && cancelRetry_->actionId == record.actionId
                             ? std::min(cancelRetry_->backoff * 2, kCancelLongestBackoff)
                             : kCancelFirstBackoff;
  const double t = env_.now();
  double next = t + backoff;
  // Never later than shortly before the server's cooldown ends.
  if (const auto remaining = queuedRemaining(record, t); remaining && *remaining > 0) {
    // With 40 s of cooldown left and a back-off of 60, the next attempt comes after 25 s. With 10
    // s left it may come at once. An unknown or already ended cooldown sets no limit.
    next = std::min(next, t + std::max(*remaining - kCancelBeforeCooldownEnds, 0.0));
  }
  cancelRetry_ = CancelRetry{record.actionId, next, backoff};
}

// --- Notices ----------------------------------------------------------------------------

bool RemovalCoordinator::absentEnoughToNotify(const RemovalPath2State &record) {
  // Reads the disk again, as the verdict that led here may be older than the notice. An incomplete
  // reading is enough only after the same tolerance the final scan uses.
  const auto reading = env_.appPresence(record.lastKnownBundlePath);
  if (reading == AppPresence::absent) {
    return true;
  }
  const double awake = env_.awakeNow();
  return reading == AppPresence::incomplete && presencePolicy_.incompleteSince &&
         presencePolicy_.incompleteSince->seconds <= awake &&
         awake - presencePolicy_.incompleteSince->seconds >=
             AppPresencePolicy::incompleteToleranceSeconds;
}

// Only an exit status of 0 counts as shown. On anything else the callers record nothing, so the
// notice is tried again later.
bool RemovalCoordinator::showNotice(const RemovalNotifier::Kind &kind,
                                    const RemovalNotifier::ConsoleUser &user) {
  const auto locale =
      RemovalNotifier::locale(user.home, user.uid, RemovalManifest{env_.mode}.appIdentifier());
  const auto rendered = RemovalNotifier::render(kind, locale);
  return env_.notifyCommands
             ->run(RemovalNotifier::argv(rendered, user, RemovalNotifier::hasSound(user.home)),
                   env_.notifyTimeout)
             .status == 0;
}

void RemovalCoordinator::notifyQueued(const RemovalPendingState &pending, double now) {
  const auto remaining = queuedRemaining(pending, now);
  if (!remaining) {
    return;
  }
  const auto user = env_.consoleUser();
  if (!user) {
    return;
  }
  // One notice per removal and user: action 42 and uid 501 give the key 42:501, so a second user
  // at the console gets a notice too.
  const std::string key = std::to_string(pending.actionId) + ":" + std::to_string(user->uid);
  auto record = env_.engine->removalPath2().value_or(RemovalPath2State{});
  auto notified = record.queuedNotified.value_or(std::vector<std::string>{});
  // Removing the key before adding it keeps the list free of duplicates. It works on copies, so a
  // failed write leaves the record as it was read.
  const auto withKey = [&] {
    auto keys = notified;
    std::erase(keys, key);
    keys.push_back(key);
    auto updated = record;
    updated.queuedNotified = std::move(keys);
    return updated;
  };
  // The notice has been shown but not saved, so only the write is tried again and the user does
  // not see it twice.
  if (postedQueuedUnrecorded_.contains(key)) {
    if (env_.engine->setRemovalPath2(withKey())) {
      postedQueuedUnrecorded_.erase(key);
    }
    return;
  }
  // The recorded key is checked first, which spares the disk scan once the user has been told.
  if (std::ranges::find(notified, key) != notified.end() || !absentEnoughToNotify(record)) {
    return;
  }
  const auto origin = pending.origin == "app_missing" ? RemovalNotifier::Origin::appMissing
                                                      : RemovalNotifier::Origin::inApp;
  if (!showNotice(RemovalNotifier::Kind::queuedNotice(origin, *remaining), *user)) {
    return;
  }
  if (!env_.engine->setRemovalPath2(withKey())) {
    postedQueuedUnrecorded_.insert(key);
    env_.log("queued notice for " + key +
             " posted but not recorded; kept in memory, the write is retried");
  }
}

void RemovalCoordinator::notifyCannotQueue(double now) {
  const auto user = env_.consoleUser();
  if (!user) {
    return;
  }
  auto record = env_.engine->removalPath2().value_or(RemovalPath2State{});
  const std::string key = std::to_string(user->uid);
  const auto withTime = [&](double at) {
    auto updated = record;
    auto times = updated.q2aNotified.value_or(std::map<std::string, double>{});
    times[key] = at;
    updated.q2aNotified = std::move(times);
    return updated;
  };
  // The retry saves the time the notice was shown, not the time of the retry, so the repeat
  // interval still runs from the showing.
  if (const auto posted = postedCannotQueueUnrecorded_.find(key);
      posted != postedCannotQueueUnrecorded_.end()) {
    if (env_.engine->setRemovalPath2(withTime(posted->second))) {
      postedCannotQueueUnrecorded_.erase(posted);
    }
    return;
  }
  if (record.q2aNotified) {
    if (const auto last = record.q2aNotified->find(key); last != record.q2aNotified->end()) {
      // Unlike the queued notice, this one repeats for the same user after the retry interval. A
      // stored time in the future, after a clock change, does not hold it back.
      if (now - last->second < kPath2RetrySeconds && now >= last->second) {
        return;
      }
    }
  }
  if (!absentEnoughToNotify(record) ||
      !showNotice(RemovalNotifier::Kind{RemovalNotifier::Kind::cannotQueue}, *user)) {
    return;
  }
  if (!env_.engine->setRemovalPath2(withTime(now))) {
    // Held in memory until a write succeeds; the branch above then moves it into the record.
    postedCannotQueueUnrecorded_[key] = now;
    env_.log("cannot-queue notice for uid " + key +
             " posted but not recorded; kept in memory, the write is retried");
  }
}

void RemovalCoordinator::pruneQueuedNotices(RemovalPath2State &record) {
  const auto pending = env_.engine->removalPending();
  // The colon is part of the prefix, so that action 4 does not claim the keys of action 42. With
  // nothing pending there is no prefix, no key belongs, and all are dropped.
  const std::optional<std::string> prefix =
      pending ? std::optional<std::string>(std::to_string(pending->actionId) + ":") : std::nullopt;
  const auto belongs = [&](const std::string &key) { return prefix && key.starts_with(*prefix); };
  std::erase_if(postedQueuedUnrecorded_, [&](const std::string &key) { return !belongs(key); });
  // A countdown for another action must not be shown for this one, so it goes together with the
  // old keys.
  if (serverRemaining_ && (!pending || serverRemaining_->actionId != pending->actionId)) {
    serverRemaining_.reset();
  }
  // Nothing to drop means no write, which matters because detect calls this on each step it
  // carries out.
  if (!record.queuedNotified ||
      std::ranges::all_of(*record.queuedNotified, [&](const auto &key) { return belongs(key); })) {
    return;
  }
  std::erase_if(*record.queuedNotified, [&](const std::string &key) { return !belongs(key); });
  // An emptied list is stored as no list, the state a record has before its first notice.
  if (record.queuedNotified->empty()) {
    record.queuedNotified.reset();
  }
  if (!env_.engine->setRemovalPath2(record)) {
    env_.log("queued-notice record not pruned; retried on the next check");
  }
}

} // namespace qm
