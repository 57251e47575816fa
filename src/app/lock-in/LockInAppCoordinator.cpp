/*
 * Sends queued lock-in observations to the backend and keeps the credential, the strict-mode
 * coverage and the saved records in step with it. flush() is the centre: launch, a new token, a
 * changed backend and timers all lead to it, and it decides itself whether anything may go out.
 * Its answer comes back through handleFlushAnswer(), which removes the batch, backs off or holds
 * the queue. State is touched on env_.mainQueue without locks, so transport completions hop there
 * first.
 */
#include "app/lock-in/LockInAppCoordinator.h"

#include "app/lock-in/LockInEndpoint.h"
#include "lock-in/LockInAccount.h"
#include "lock-in/LockInFlushBatch.h"
#include "lock-in/LockInSendPolicy.h"
#include "lock-in/LockInWire.h"

#include <utility>

namespace qm {
namespace {

constexpr std::uint64_t nsPerSecond = 1'000'000'000;
// A refused token is tried again after this long, unless the page forwards
// another one first.
constexpr double refusalHoldSeconds = 3600;

// The record stored under `key`, or nullopt when it is absent or does not
// decode.
template <class Record>
std::optional<Record> restore(const LockInDefaults &defaults, const char *key) {
  // Missing text, text that is not JSON and JSON of the wrong shape all end as nullopt, so a
  // damaged record never stops the launch.
  const std::optional<std::string> text = defaults.string(key);
  const std::optional<json::Json> value = text ? json::parse(*text) : std::nullopt;
  return value ? Record::fromJson(*value) : std::nullopt;
}

} // namespace

std::shared_ptr<LockInAppCoordinator> LockInAppCoordinator::create(
    LockInAppEnvironment env, std::shared_ptr<LockInDefaults> defaults,
    const std::string &queuePath, std::shared_ptr<LockInSecretStore> secrets,
    std::shared_ptr<LockInAppTransport> transport, std::shared_ptr<LockInScheduler> scheduler) {
  // The constructor is private, so make_shared cannot be used. The first flush waits until the
  // shared_ptr exists, because weak_from_this() gives an empty pointer inside the constructor.
  std::shared_ptr<LockInAppCoordinator> coordinator(
      new LockInAppCoordinator(std::move(env), std::move(defaults), queuePath, std::move(secrets),
                               std::move(transport), std::move(scheduler)));
  // Observations queued by earlier launches go out soon after this one starts.
  coordinator->hopToFlush();
  return coordinator;
}

// Members are initialized in the order the header declares them. The arguments are moved into env_
// and defaults_ first, so the later initializers read the members and not the emptied parameters.
// Coverage has no default record: none means it is not known yet.
LockInAppCoordinator::LockInAppCoordinator(LockInAppEnvironment env,
                                           std::shared_ptr<LockInDefaults> defaults,
                                           const std::string &queuePath,
                                           std::shared_ptr<LockInSecretStore> secrets,
                                           std::shared_ptr<LockInAppTransport> transport,
                                           std::shared_ptr<LockInScheduler> scheduler)
    : env_(std::move(env)), defaults_(std::move(defaults)),
      queue_(
          queuePath, [log = env_.log](std::string_view line) { log(std::string(line)); },
          env_.queueWriter),
      vault_(std::move(secrets), defaults_,
             [log = env_.log](std::string_view line) { log(std::string(line)); }),
      transport_(std::move(transport)), scheduler_(std::move(scheduler)),
      tracker_(
          restore<LockInEpisodeTracker>(*defaults_, trackerKey).value_or(LockInEpisodeTracker{})),
      firstOn_(restore<LockInFirstOnLatch>(*defaults_, firstOnKey).value_or(LockInFirstOnLatch{})),
      filterOperations_(restore<LockInFilterOperations>(*defaults_, ownOperationsKey)
                            .value_or(LockInFilterOperations{})),
      deletionWatch_(restore<LockInDeletionWatch>(*defaults_, deletionSeenKey)
                         .value_or(LockInDeletionWatch{})),
      coverage_(restore<LockInStrictCoverage>(*defaults_, strictCoverageKey)) {}

std::optional<std::string> LockInAppCoordinator::apiBase() const {
  // The base the daemon reported wins; the default serves until the first report.
  return apiBaseURL_ ? apiBaseURL_ : env_.defaultAPIBaseURL;
}

std::optional<LockInCredential> LockInAppCoordinator::heldCredential() const {
  const auto &stored = vault_.stored();
  if (!stored) {
    return std::nullopt;
  }
  return LockInCredential{stored->token, stored->deviceId, std::nullopt};
}

void LockInAppCoordinator::logLine(const std::string &line) const {
  if (env_.log) {
    env_.log(line);
  }
}

void LockInAppCoordinator::persist(const char *key, const json::Json &value) {
  defaults_->setString(key, json::compact(value));
}

void LockInAppCoordinator::persistTracker() {
  persist(trackerKey, tracker_.toJson());
  lastPersistNs_ = env_.nowNs();
}

void LockInAppCoordinator::hopToFlush() {
  // Going through the queue keeps callers from re-entering flush(), and the weak pointer lets a
  // waiting hop lapse with the coordinator.
  env_.mainQueue->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flush();
    }
  });
}

void LockInAppCoordinator::scheduleFlush(double afterSeconds) {
  scheduler_->schedule(afterSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flush();
    }
  });
}

// Posts at most one batch. The checks run in order: a post under way, an empty queue, the
// back-off, the backend URL, the credential and the refusal hold. Where time is the obstacle it
// schedules itself again; for a missing URL or credential it just returns, as apiBaseChanged() and
// adoptCredential() start it again.
void LockInAppCoordinator::flush() {
  if (inFlight_ || queue_.items().empty()) {
    return;
  }
  const std::uint64_t now = env_.nowNs();
  // An early call, for example after a new observation, does not cut the back-off short. With
  // 2,500,000,000 ns left it comes back in 2.5 s.
  if (nextFlushAtNs_ > now) {
    scheduleFlush(static_cast<double>(nextFlushAtNs_ - now) / nsPerSecond);
    return;
  }
  const std::optional<std::string> base = apiBase();
  const std::optional<std::string> url =
      base ? LockInEndpoint::url(*base, LockInEndpoint::observationsPath) : std::nullopt;
  if (!url) {
    return;
  }
  const std::optional<LockInCredential> credential = vault_.credential(*base);
  const LockInFlushBatch::Selection selection =
      LockInFlushBatch::select(queue_.items(), credential, env_.bootSessionUUID(), now);
  // Runs before the credential check, so dropped items leave the queue even when nothing can be
  // posted now.
  LockInFlushBatch::removeDropped(queue_, selection, env_.log);
  if (!credential || selection.batch.empty()) {
    return;
  }
  const std::string fingerprint = LockInAccount::fingerprint(credential->token);
  // The hold is tied to the refused token's fingerprint, so another token passes at once.
  if (refusedFingerprint_ == fingerprint) {
    // Guards the unsigned subtraction: a clock reading not past the refusal counts as zero time
    // held. After 600 s, 3000 s of the 3600 remain.
    const std::uint64_t held = now > refusedAtNs_ ? now - refusedAtNs_ : 0;
    const double remaining = refusalHoldSeconds - static_cast<double>(held) / nsPerSecond;
    if (remaining > 0) {
      scheduleFlush(remaining);
      return;
    }
    refusedFingerprint_.reset();
  }
  const std::string body =
      json::compact(LockInWire::observationsBody(credential->deviceId, selection.batch, now));
  // Keeps a second flush from posting the same items again. handleFlushAnswer() clears it, so the
  // transport has to answer every send, even one it refuses.
  inFlight_ = true;
  // The batch travels with the request, so the answer removes just what was sent, even if the
  // queue has grown since. The queue is captured by itself because the completion may come on
  // another thread after the coordinator is gone.
  transport_->send({"POST", *url, credential->token, body},
                   [weak = weak_from_this(), queue = env_.mainQueue, batch = selection.batch,
                    fingerprint](LockInAppTransport::Answer answer) {
                     queue->async([weak, batch, fingerprint, status = answer.status] {
                       if (auto self = weak.lock()) {
                         self->handleFlushAnswer(status, batch, fingerprint);
                       }
                     });
                   });
}

// Sent and rejected batches leave the queue and fall through to the check for more; a refused
// credential or a retry keeps the batch, sets a timer and returns.
void LockInAppCoordinator::handleFlushAnswer(std::optional<int> status,
                                             const std::vector<LockInObservation> &batch,
                                             const std::string &fingerprint) {
  inFlight_ = false;
  switch (LockInSendPolicy::classify(status)) {
  case LockInSendPolicy::Outcome::sent:
    queue_.removeSent(batch);
    backoff_.reset();
    nextFlushAtNs_ = 0;
    break;
  case LockInSendPolicy::Outcome::rejected:
    logLine("observations rejected (HTTP " + std::to_string(status.value_or(0)) + "); dropping " +
            std::to_string(batch.size()) + " item(s)");
    // A rejected batch is removed like a sent one, since keeping it would put the same items first
    // in line again. The back-off is left as it was.
    queue_.removeSent(batch);
    break;
  case LockInSendPolicy::Outcome::credentialRefused:
    logLine("credential refused; holding the queue until the page forwards another");
    // The fingerprint sent with the request, not that of the current credential: the page may have
    // forwarded a new token meanwhile, which must not be held.
    refusedFingerprint_ = fingerprint;
    refusedAtNs_ = env_.nowNs();
    scheduleFlush(refusalHoldSeconds);
    return;
  case LockInSendPolicy::Outcome::retry: {
    const double delay = backoff_.advance();
    // The cast drops fractions, so a delay of 2.5 s opens the gate after 2 s while the timer waits
    // the full 2.5 s and does not arrive too early.
    nextFlushAtNs_ = env_.nowNs() + static_cast<std::uint64_t>(delay) * nsPerSecond;
    scheduleFlush(delay);
    return;
  }
  }
  // Observations left out of the batch or added during the post go next, one post at a time.
  if (!queue_.items().empty()) {
    hopToFlush();
  }
}

// The token is stored first, as the steps after it work with the stored credential. If a coverage
// fetch for the old token is still running, no new one starts here; applyStrictCoverage() discards
// that answer and clears the fetch time.
void LockInAppCoordinator::adoptCredential(const std::string &token, const std::string &deviceId) {
  if (vault_.store(token, deviceId, apiBase())) {
    logLine("credential stored (rotated)");
  }
  recordFirstOnIfNeeded();
  // A new token also lifts a refusal hold of the old one.
  hopToFlush();
  fetchStrictCoverage();
}

void LockInAppCoordinator::clearCredential(const std::string &reason) {
  // Coverage and own operations are cleared even when no credential is stored, so nothing restored
  // from an earlier launch outlives the account.
  coverage_.reset();
  defaults_->remove(strictCoverageKey);
  // Skips the write when the record is already empty.
  if (!filterOperations_.sameAs(LockInFilterOperations{})) {
    filterOperations_ = LockInFilterOperations{};
    persist(ownOperationsKey, filterOperations_.toJson());
  }
  if (vault_.stored()) {
    logLine("credential cleared: " + reason);
    vault_.clear();
  }
}

void LockInAppCoordinator::apiBaseChanged(const std::optional<std::string> &base) {
  if (!base || base->empty()) {
    return;
  }
  // Compared before the assignment. The first report after a launch differs from none, so it also
  // restarts a flush that had no URL.
  const bool same = apiBaseURL_ == base;
  apiBaseURL_ = base;
  // Checked even when the base is the same as last time, because the vault compares with the
  // backend the credential was stored for.
  if (vault_.clearIfBackendChanged(*base)) {
    logLine("credential cleared: backend changed");
  }
  if (!same) {
    hopToFlush();
  }
}

void LockInAppCoordinator::accountDeletedAt(std::optional<double> seconds) {
  // The last time seen is restored at launch, so the same deletion reported again does not clear a
  // credential adopted since.
  if (!seconds || deletionWatch_.lastSeen == seconds) {
    return;
  }
  // Clears before recording the time: if the app ends between the two, the next report clears
  // again instead of being skipped.
  clearCredential("account confirmed deleted");
  deletionWatch_.lastSeen = seconds;
  persist(deletionSeenKey, deletionWatch_.toJson());
}

void LockInAppCoordinator::fetchStrictCoverage() {
  if (coverageFetchInFlight_) {
    return;
  }
  const std::optional<std::string> base = apiBase();
  const std::optional<std::string> url =
      base ? LockInEndpoint::url(*base, LockInEndpoint::strictModePath) : std::nullopt;
  if (!url) {
    return;
  }
  const std::optional<LockInCredential> credential = vault_.credential(*base);
  if (!credential) {
    return;
  }
  coverageFetchInFlight_ = true;
  // Marks the start of the attempt, not its success, so a fetch that fails leaves the time set as
  // well.
  coverageFetchedAtNs_ = env_.nowNs();
  // The credential is copied into the completion so that the answer can be matched with the token
  // that asked for it.
  transport_->send({"GET", *url, credential->token, std::nullopt},
                   [weak = weak_from_this(), queue = env_.mainQueue,
                    used = *credential](LockInAppTransport::Answer answer) {
                     queue->async([weak, used, answer = std::move(answer)] {
                       if (auto self = weak.lock()) {
                         self->applyStrictCoverage(answer, used);
                       }
                     });
                   });
}

void LockInAppCoordinator::applyStrictCoverage(const LockInAppTransport::Answer &answer,
                                               const LockInCredential &used) {
  // Reset before any check, so that no early return below blocks later fetches.
  coverageFetchInFlight_ = false;
  const auto &stored = vault_.stored();
  if (!stored ||
      LockInAccount::fingerprint(stored->token) != LockInAccount::fingerprint(used.token)) {
    // The answer belongs to another account: ask again at the next reading.
    coverageFetchedAtNs_.reset();
    return;
  }
  // A failed request or an unreadable body leaves the earlier coverage in place, since neither
  // says that it has changed.
  if (answer.status != 200 || !answer.body) {
    return;
  }
  std::optional<LockInStrictCoverage> parsed =
      LockInStrictCoverage::parse(*answer.body, used.token, used.deviceId);
  if (!parsed) {
    return;
  }
  // Saved as soon as it is replaced, so the next launch starts from this coverage and not from
  // none.
  coverage_ = std::move(parsed);
  persist(strictCoverageKey, coverage_->toJson());
}

} // namespace qm
