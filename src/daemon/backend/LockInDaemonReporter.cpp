/*
 * Delivers a device's lock-in observations and heartbeats to the backend from one serial queue, so
 * its state needs no lock. A tick first saves whatever an earlier write failure left in memory,
 * then posts queued observations, then a heartbeat, then fresh "on" observations; a refused
 * credential ends that chain. Start-up findings feed it: a lease hole becomes queued observations,
 * and a missing lease becomes a marker that colours the heartbeats until one is accepted. The
 * queue file and the marker file outlive the process, while the back-off, the hold on a refused
 * token and the once-only report flags start over with each reporter.
 */
#include "daemon/backend/LockInDaemonReporter.h"

#include "daemon/backend/BackendSync.h"
#include "lock-in/LockInAccount.h"
#include "lock-in/LockInClock.h"
#include "lock-in/LockInFlushBatch.h"
#include "lock-in/LockInKind.h"
#include "lock-in/LockInSendPolicy.h"
#include "lock-in/LockInWire.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>

namespace qm {

namespace {

constexpr std::uint64_t nsPerMs = 1'000'000;
constexpr std::uint64_t nsPerSecond = 1'000'000'000;
// A refused token is tried again after this long.
constexpr std::uint64_t refusalHoldNs = 3600 * nsPerSecond;

constexpr const char *queueWriteFailed =
    "queue write failed; the items stay in memory and are saved again every tick";
constexpr const char *credentialRefused = "credential refused; holding until it changes";

// Rounds down to whole milliseconds, so 1,999,999 ns gives 1. A start later than now gives 0
// instead of wrapping to a huge unsigned number.
std::uint64_t msSince(std::uint64_t nowNs, std::uint64_t thenNs) {
  return nowNs > thenNs ? (nowNs - thenNs) / nsPerMs : 0;
}

// now - ago, floored at 0; an absurd age cannot wrap.
std::uint64_t instantBefore(std::uint64_t nowNs, std::int64_t agoMs) {
  // A negative age counts as 0, so -5 yields the present instant.
  const std::uint64_t ago = static_cast<std::uint64_t>(std::max<std::int64_t>(agoMs, 0));
  // The division tests for overflow before the multiplication happens. The largest age that passes
  // is 18,446,744,073,709 ms; INT64_MAX ms is beyond it and gives 0, the start of the clock.
  if (ago > std::numeric_limits<std::uint64_t>::max() / nsPerMs) {
    return 0;
  }
  const std::uint64_t agoNs = ago * nsPerMs;
  return nowNs > agoNs ? nowNs - agoNs : 0;
}

// Builds the body for both kinds of observation post. Item ages are relative to nowNs, so callers
// read the clock just before sending. The flush leaves boot ids out and the "on" post includes
// them.
json::Json observationsBody(const std::string &deviceId,
                            const std::vector<LockInObservation> &items, std::uint64_t nowNs,
                            bool includeBoot) {
  json::Json array = json::Json::array();
  for (const LockInObservation &item : items) {
    array.push_back(LockInWire::item(item, nowNs, includeBoot));
  }
  json::Json body = json::Json::object();
  body["device_id"] = deviceId;
  body["observations"] = std::move(array);
  body["reporter"] = "daemon";
  return body;
}

} // namespace

std::optional<LockInDaemonReporter::FilterHealth>
LockInDaemonReporter::FilterHealth::fromServed(const std::optional<json::Json> &served) {
  if (!served || !served->is_object()) {
    return std::nullopt;
  }
  const auto state = served->find("state");
  const auto age = served->find("observed_ago_ms");
  // JSON integers may be stored unsigned. One above INT64_MAX would turn negative in the
  // conversion below, and instantBefore would then read a very old report as a brand-new one, so
  // it is refused here.
  if (state == served->end() || !state->is_string() || age == served->end() ||
      !age->is_number_integer() ||
      (age->is_number_unsigned() &&
       age->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return std::nullopt;
  }
  return FilterHealth{state->get<std::string>(), age->get<std::int64_t>()};
}

LockInDaemonReporter::Env LockInDaemonReporter::Env::production(
    const std::string &stateDir, std::string baseURL, std::shared_ptr<platform::HttpClient> http,
    std::function<Snapshot()> snapshot, std::function<std::optional<FilterHealth>()> filterHealth,
    std::shared_ptr<const platform::Clocks> clocks, std::uint64_t processStartNs,
    std::function<void(std::string_view)> crashReport) {
  Env env;
  env.queuePath = stateDir + "/lock_in_queue.json";
  env.leaseMissingPath = stateDir + "/" + LeaseMissingMarker::fileName;
  // Each call builds a new BackendSync, but all of them share the one HTTP client that the closure
  // keeps alive.
  env.transport = [baseURL = std::move(baseURL),
                   http = std::move(http)]() -> std::shared_ptr<LockInTransport> {
    return std::make_shared<BackendSync>(baseURL, http);
  };
  env.snapshot = std::move(snapshot);
  env.filterHealth = std::move(filterHealth);
  env.nowNs = [clocks] { return clocks->continuousNs(); };
  env.bootSessionUUID = [clocks] { return LockInClock::bootSessionUUID(*clocks); };
  env.processStartNs = processStartNs;
  env.log = [](const std::string &text) { log::writeStderrLine("lock in: " + text); };
  // The prefix is added once, so standard error and the crash reporter get the same line. An empty
  // crashReport leaves only the log line.
  env.report = [crashReport = std::move(crashReport)](const std::string &text) {
    const std::string line = "lock in: " + text;
    log::writeStderrLine(line);
    if (crashReport) {
      crashReport(line);
    }
  };
  env.heartbeatInterval = 300;
  env.firstTickDelay = 20;
  env.queue = dispatch::SerialQueue::create(queueName);
  return env;
}

std::shared_ptr<LockInDaemonReporter> LockInDaemonReporter::create(Env env) {
  return std::shared_ptr<LockInDaemonReporter>(new LockInDaemonReporter(std::move(env)));
}

// env_ is declared before queue_ and store_, so it is already filled when their initialisers read
// it. Moving it below them in the class would make them read an unconstructed Env.
LockInDaemonReporter::LockInDaemonReporter(Env env)
    : env_(std::move(env)),
      queue_(env_.queue ? env_.queue : dispatch::SerialQueue::create(queueName)),
      store_(env_.queuePath, [log = env_.log](std::string_view line) { log(std::string(line)); }) {
  // An unreadable marker is as good as none: the heartbeats then say false.
  pendingLeaseMissing_ = LeaseMissingMarker::load(env_.leaseMissingPath);
}

LockInDaemonReporter::~LockInDaemonReporter() = default;

// The block holds a weak pointer, so a reporter released before the queue gets to it is simply not
// armed. Going through the queue keeps started_ and the timers on a single thread of control.
void LockInDaemonReporter::start() {
  std::weak_ptr<LockInDaemonReporter> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) {
      self->armTimerOnQueue();
    }
  });
}

void LockInDaemonReporter::armTimerOnQueue() {
  // Without this check a second start() would replace the timers and begin the first delay again.
  if (started_) {
    return;
  }
  started_ = true;
  std::weak_ptr<LockInDaemonReporter> weak = weak_from_this();
  // The reporter owns the timers and the timers own this closure. A strong pointer here would
  // close the cycle and the reporter would never be destroyed.
  const auto tick = [weak] {
    if (auto self = weak.lock()) {
      self->tickOnQueue();
    }
  };
  // A repeating timer fires first one interval after arming, so the first
  // tick has its own shorter delay and arms the repeating one.
  firstTimer_ = dispatch::Timer::oneShot(queue_, env_.firstTickDelay, [weak, tick] {
    if (auto self = weak.lock()) {
      // Armed before the first tick runs, so the time its blocking requests take does not push the
      // schedule back: with the defaults, ticks fall due at 20 s, 320 s and 620 s after arming.
      self->timer_ = dispatch::Timer::repeating(self->queue_, self->env_.heartbeatInterval, tick);
      self->tickOnQueue();
    }
  });
}

// The flag is never cleared, so a reporter raises this once in its life, whether the failure came
// from a tick or from recording a hole.
void LockInDaemonReporter::reportQueueWriteFailureOnce() {
  if (!reportedQueueWriteFailure_) {
    reportedQueueWriteFailure_ = true;
    env_.report(queueWriteFailed);
  }
}

// Starts the hold that tickOnQueue checks. It keeps the token's fingerprint and the time of
// refusal, so a different token is not held.
void LockInDaemonReporter::refuseOnQueue(const std::string &fingerprint) {
  refusedFingerprint_ = fingerprint;
  refusedAtNs_ = env_.nowNs();
  env_.log(credentialRefused);
}

// Memory and file go together. A file left behind would be loaded again by the constructor at the
// next start and revive a settled marker.
void LockInDaemonReporter::clearLeaseMissingOnQueue() {
  pendingLeaseMissing_.reset();
  leaseMissingUnsaved_ = false;
  LeaseMissingMarker::deleteFile(env_.leaseMissingPath);
}

// Anything but an HTTP answer, such as a failed connection, becomes nullopt, and the send policy
// classifies that alongside the real statuses.
std::optional<int> LockInDaemonReporter::post(LockInTransport &transport, const std::string &path,
                                              const json::Json &body, const std::string &token) {
  auto result = transport.removalRequest("POST", path, body, token);
  if (const auto *answer = std::get_if<LockInTransport::Answer>(&result)) {
    return answer->status;
  }
  return std::nullopt;
}

// Local saves come before the early returns, so a device without a credential still gets its data
// to disk. The snapshot is taken once, so the flush, the heartbeat and the "on" post of a tick use
// the same credential.
void LockInDaemonReporter::tickOnQueue() {
  const Snapshot snapshot = env_.snapshot();
  if (store_.unsaved() && !store_.save()) {
    reportQueueWriteFailureOnce();
  }
  if (leaseMissingUnsaved_ && pendingLeaseMissing_) {
    // The flag falls only when the write succeeds; otherwise the next tick tries again.
    leaseMissingUnsaved_ = !pendingLeaseMissing_->save(env_.leaseMissingPath);
  }
  if (!snapshot.credential) {
    return;
  }
  const std::optional<std::string> boot = env_.bootSessionUUID();
  if (!boot) {
    return;
  }
  const LockInCredential &cred = *snapshot.credential;
  const std::string fingerprint = LockInAccount::fingerprint(cred.token);
  // Has to precede the flush: the selection there matches items by user id as well as by token,
  // and items queued before the id was known would lack it.
  if (cred.userId) {
    store_.adoptUserId(*cred.userId, fingerprint);
  }
  // Resolved before the hold is checked, so a marker of another boot or user is dropped even while
  // nothing may be sent.
  const bool leaseMissing = resolveLeaseMissingOnQueue(cred, *boot);

  if (refusedFingerprint_ == fingerprint) {
    const std::uint64_t now = env_.nowNs();
    // A clock that is not past the refusal counts as no time held, which keeps the hold. With the
    // 3600 s limit, a tick at 3599 s returns and one at 3600 s goes on.
    const std::uint64_t held = now > refusedAtNs_ ? now - refusedAtNs_ : 0;
    if (held < refusalHoldNs) {
      return;
    }
  }
  // Cleared before the flush, so a match after it can only mean that this flush was refused.
  refusedFingerprint_.reset();

  const std::shared_ptr<LockInTransport> transport = env_.transport();
  flushOnQueue(cred, *boot, *transport);
  if (refusedFingerprint_ == fingerprint) {
    return;
  }
  // A removal-inert engine or a deleted account: nothing beyond the flush.
  if (!snapshot.enforcing) {
    return;
  }

  // Read again after the flush, which may have blocked for a while. The same instant later dates
  // the blocking-service "on" observation.
  const std::uint64_t now = env_.nowNs();
  json::Json heartbeat = json::Json::object();
  heartbeat["device_id"] = cred.deviceId;
  heartbeat["boot_session_uuid"] = *boot;
  heartbeat["process_start_age_ms"] = msSince(now, env_.processStartNs);
  heartbeat["lease_missing"] = leaseMissing;
  const std::optional<int> status = post(*transport, heartbeatPath, heartbeat, cred.token);
  switch (LockInSendPolicy::classify(status)) {
  case LockInSendPolicy::Outcome::sent:
    // Only an accepted heartbeat that carried the flag settles the marker. One sent for another
    // account says false and must leave it in place.
    if (leaseMissing) {
      clearLeaseMissingOnQueue();
    }
    break;
  case LockInSendPolicy::Outcome::rejected:
    // insert reports whether the status is new, so 400, 400, 410, 400 gives two reports. Reading
    // *status relies on a missing answer being classified as retry, never as rejected.
    if (reportedHeartbeatStatuses_.insert(*status).second) {
      env_.report("heartbeat rejected by the server (HTTP " + std::to_string(*status) + ")");
    }
    break;
  case LockInSendPolicy::Outcome::credentialRefused:
    refuseOnQueue(fingerprint);
    return;
  // Nothing is kept for resending, since the next tick builds a new heartbeat. As after a
  // rejection, the "on" observations still go out.
  case LockInSendPolicy::Outcome::retry:
    break;
  }
  sendOnObservationsOnQueue(cred, *boot, now, *transport);
}

void LockInDaemonReporter::sendOnObservationsOnQueue(const LockInCredential &cred,
                                                     const std::string &boot,
                                                     std::uint64_t heartbeatNowNs,
                                                     LockInTransport &transport) {
  const std::string fingerprint = LockInAccount::fingerprint(cred.token);
  // Also serves as the template for the content-filter item, which replaces the episode id, the
  // control and the time and shares the rest.
  LockInObservation blocking;
  blocking.episodeId = LockInObservation::randomEpisodeId();
  blocking.control = LockInControl::blockingService;
  blocking.kind = LockInKind::on;
  blocking.bootSessionUUID = boot;
  blocking.atNs = heartbeatNowNs;
  blocking.deviceId = cred.deviceId;
  blocking.account = LockInAccount{fingerprint, cred.userId};
  std::vector<LockInObservation> items{blocking};

  const std::optional<FilterHealth> health = env_.filterHealth ? env_.filterHealth() : std::nullopt;
  // The age is relative to the moment the health was read, so the clock is read right after it. An
  // age of 2000 ms dates the item two seconds before this instant.
  const std::uint64_t healthReadNs = env_.nowNs();
  if (health && health->state == "on") {
    LockInObservation filter = blocking;
    filter.episodeId = LockInObservation::randomEpisodeId();
    filter.control = LockInControl::contentFilter;
    filter.atNs = instantBefore(healthReadNs, health->observedAgoMs);
    items.push_back(std::move(filter));
  }

  // "On" observations are never queued or retried: the next tick sends fresh ones.
  const std::optional<int> status =
      post(transport, observationsPath,
           observationsBody(cred.deviceId, items, env_.nowNs(), /*includeBoot=*/true), cred.token);
  if (LockInSendPolicy::classify(status) == LockInSendPolicy::Outcome::credentialRefused) {
    refuseOnQueue(fingerprint);
  }
}

void LockInDaemonReporter::flushOnQueue(const LockInCredential &cred, const std::string &boot,
                                        LockInTransport &transport) {
  // The initial 0 in nextFlushAtNs_ means no wait. During a back-off only the flush is skipped;
  // the caller goes on to the heartbeat.
  if (store_.items().empty() || env_.nowNs() < nextFlushAtNs_) {
    return;
  }
  const std::string fingerprint = LockInAccount::fingerprint(cred.token);
  const LockInFlushBatch::Selection selection =
      LockInFlushBatch::select(store_.items(), cred, boot, env_.nowNs());
  // Runs before the check for an empty batch, so items that can no longer be sent leave the queue
  // even when nothing is posted.
  LockInFlushBatch::removeDropped(store_, selection, env_.log);
  const std::vector<LockInObservation> &batch = selection.batch;

  if (batch.empty()) {
    return;
  }
  // Removal goes by key because the store may also hold items beyond this batch, or items kept for
  // another credential, which must stay.
  std::unordered_set<LockInObservation::Key> batchKeys;
  for (const LockInObservation &item : batch) {
    batchKeys.insert(item.key());
  }
  const std::optional<int> status =
      post(transport, observationsPath,
           observationsBody(cred.deviceId, batch, env_.nowNs(), /*includeBoot=*/false), cred.token);
  switch (LockInSendPolicy::classify(status)) {
  case LockInSendPolicy::Outcome::sent:
    store_.remove(batchKeys);
    backoff_.reset();
    nextFlushAtNs_ = 0;
    break;
  // A rejected batch leaves the queue just as a sent one does; kept, it would be selected again
  // and hold up the items behind it.
  case LockInSendPolicy::Outcome::rejected:
    env_.report("observations rejected by the server; dropping " + std::to_string(batch.size()) +
                " item(s)");
    store_.remove(batchKeys);
    break;
  case LockInSendPolicy::Outcome::credentialRefused:
    refuseOnQueue(fingerprint);
    break;
  case LockInSendPolicy::Outcome::retry: {
    // The wait counts from the answer, not from the start of the request. The cast cuts the delay
    // to whole seconds, so 30.9 would wait 30 s.
    const double delay = backoff_.advance();
    nextFlushAtNs_ = env_.nowNs() + static_cast<std::uint64_t>(delay) * nsPerSecond;
    break;
  }
  }
}

// sync returns only after the block has run, so capturing the caller's finding by reference is
// enough.
void LockInDaemonReporter::recordAtBoot(const LeaseHoleProbe::Finding &finding) {
  queue_->sync([&] { recordAtBootOnQueue(finding); });
}

void LockInDaemonReporter::recordAtBootOnQueue(const LeaseHoleProbe::Finding &finding) {
  switch (finding.kind) {
  case LeaseHoleProbe::Finding::Kind::none:
    return;
  case LeaseHoleProbe::Finding::Kind::hole:
    recordHoleOnQueue(finding);
    return;
  case LeaseHoleProbe::Finding::Kind::leaseMissing:
    recordLeaseMissingOnQueue();
    return;
  }
}

void LockInDaemonReporter::recordHoleOnQueue(const LeaseHoleProbe::Finding &finding) {
  const std::optional<std::string> boot = env_.bootSessionUUID();
  if (!boot) {
    return;
  }
  const std::string lengthMs = std::to_string(msSince(finding.toNs, finding.fromNs)) + " ms";
  const Snapshot snapshot = env_.snapshot();
  if (!snapshot.credential) {
    env_.log("lease hole of " + lengthMs + ", but no device-bound credential: not recorded");
    return;
  }
  const LockInCredential &cred = *snapshot.credential;
  // The same lapsed lease gives the same episode, so a second start before a
  // new lease was written merges into the queued one.
  const std::string id = LockInObservation::episodeIdFromSeed(
      "lease_hole|" + *boot + "|" + std::to_string(finding.leaseUntilUptimeNs));
  LockInObservation open;
  open.episodeId = id;
  open.control = LockInControl::blockingService;
  open.kind = LockInKind::offOpen;
  open.reason = "lease_hole";
  open.bootSessionUUID = *boot;
  open.atNs = finding.fromNs;
  open.startNs = finding.fromNs;
  open.deviceId = cred.deviceId;
  open.account = LockInAccount{LockInAccount::fingerprint(cred.token), cred.userId};
  LockInObservation close = open;
  close.kind = LockInKind::offClose;
  close.atNs = finding.toNs;
  // The closing item is a copy of the opening one; only the opening item carries the start of the
  // hole, so it is removed here.
  close.startNs.reset();
  // Opening before closing, with one id for both. keepOnFailure leaves an item in memory after a
  // failed write, and the tick's save picks it up.
  for (const LockInObservation &observation : {open, close}) {
    if (store_.enqueue(observation, /*keepOnFailure=*/true) ==
        LockInQueue::EnqueueResult::writeFailed) {
      reportQueueWriteFailureOnce();
    }
  }
  env_.log("lease hole of " + lengthMs + " recorded (episode " + id + ")");
}

void LockInDaemonReporter::recordLeaseMissingOnQueue() {
  const std::optional<std::string> boot = env_.bootSessionUUID();
  // The snapshot is requested only when there is a boot id. The condition below tests boot first,
  // so it never dereferences an empty snapshot.
  const std::optional<Snapshot> snapshot =
      boot ? std::optional<Snapshot>(env_.snapshot()) : std::nullopt;
  if (!boot || !snapshot->credential) {
    env_.log("no previous lease file, but no boot id or device-bound credential: no fallback");
    return;
  }
  const LockInCredential &cred = *snapshot->credential;
  // Replaces a marker loaded at construction. It stores the fingerprint, so the token itself does
  // not reach the file.
  pendingLeaseMissing_ =
      LeaseMissingMarker{*boot, LockInAccount{LockInAccount::fingerprint(cred.token), cred.userId}};
  leaseMissingUnsaved_ = !pendingLeaseMissing_->save(env_.leaseMissingPath);
  if (leaseMissingUnsaved_) {
    env_.report("lease_missing marker write failed; kept in memory, saved again every tick");
  }
  // Every first start lands here; so does a start after the file was taken
  // away, which the lease_missing heartbeats report.
  env_.log("no lease file from an earlier run (as at every first start); heartbeats say "
           "lease_missing until one is accepted");
}

bool LockInDaemonReporter::resolveLeaseMissing(const LockInCredential &cred,
                                               const std::string &boot) {
  return queue_->syncValue([&] { return resolveLeaseMissingOnQueue(cred, boot); });
}

// Gives one of three results: true when the marker belongs to this credential, false with the
// marker deleted when it belongs to another boot or user, and false with the marker kept when
// ownership cannot be told.
bool LockInDaemonReporter::resolveLeaseMissingOnQueue(const LockInCredential &cred,
                                                      const std::string &boot) {
  if (!pendingLeaseMissing_) {
    return false;
  }
  LeaseMissingMarker &marker = *pendingLeaseMissing_;
  const bool bothUserIds = marker.account.userId && cred.userId;
  if (marker.bootSessionUUID != boot || (bothUserIds && *marker.account.userId != *cred.userId)) {
    clearLeaseMissingOnQueue();
    return false;
  }
  // Two known but different user ids have already returned, so bothUserIds here means the same
  // user, and a new token of that user still matches.
  if (marker.account.tokenFingerprint == LockInAccount::fingerprint(cred.token) || bothUserIds) {
    if (!marker.account.userId && cred.userId) {
      // Reached only when the fingerprints match. Storing the id lets a later token of the same
      // user claim the marker, which its fingerprint alone could not do.
      marker.account.userId = cred.userId;
      leaseMissingUnsaved_ = !marker.save(env_.leaseMissingPath);
    }
    return true;
  }
  // Another token and nothing to tie it to this account: keep it for later.
  return false;
}

} // namespace qm
