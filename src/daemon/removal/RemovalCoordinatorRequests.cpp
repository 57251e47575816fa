// The app's requests: queueing a removal of this device with the backend,
// and cancelling a pending one. Outcomes reach the app as the status's
// error code.
#include "daemon/removal/RemovalCoordinator.h"

#include "daemon/core/RemovalOwner.h"

namespace qm {

namespace {

constexpr const char *kDeleteDaemon = "delete_daemon";

// Both kinds of request pass this check before anything is sent. An unsynced credential gets its
// own code because there is no account to compare. Otherwise the strings must be equal: a
// credential synced as "99" refuses a request for "1234" with account_mismatch.
std::optional<std::string> accountRefusal(const std::optional<std::string> &synced,
                                          const std::string &account) {
  if (!synced) {
    return "account_not_synced";
  }
  if (*synced != account) {
    return "account_mismatch";
  }
  return std::nullopt;
}

} // namespace

// The request is only stored here, under the lock, and handled later on the queue. There is a
// single slot, so a request that arrives before the previous one is picked up replaces it.
void RemovalCoordinator::enqueue(RemovalAppRequest request) {
  {
    std::lock_guard guard(statusLock_);
    appRequest_ = std::move(request);
    requestOutstanding_ = true;
    published_.requesting = true;
    published_.queueError.reset();
  }
  // The weak pointer keeps a waiting task from extending the coordinator's life; once the
  // coordinator is gone, the task does nothing.
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->processAppRequests(self->env_.now());
    }
  });
}

void RemovalCoordinator::processAppRequests(double now) {
  std::optional<RemovalAppRequest> request;
  {
    std::lock_guard guard(statusLock_);
    request = std::exchange(appRequest_, std::nullopt);
  }
  // Two quick requests schedule two tasks for one slot. The task that comes second finds it empty
  // and leaves the first one's result alone.
  if (!request) {
    return;
  }
  // An alreadyHeld or appliedInRequest outcome sets no error, so the code left by an earlier
  // request has to be cleared first.
  requestError_.reset();
  if (const auto *queued = std::get_if<RemovalQueueRequest>(&*request)) {
    const auto outcome = queue(queued->origin, now, queued->account);
    if (outcome.kind == QueueOutcome::Kind::failed) {
      requestError_ = outcome.code;
    }
  } else {
    const auto &cancel = std::get<RemovalCancelRequest>(*request);
    processCancel(cancel.owner, cancel.actionId, cancel.account, now);
  }
  {
    std::lock_guard guard(statusLock_);
    // Another request may have been stored while this one was processed. The app must go on seeing
    // a request outstanding until that one's own task has run.
    if (!appRequest_) {
      requestOutstanding_ = false;
    }
  }
  publishStatus();
}

// Turns a backend failure into the code the app receives. A 401 or 403 also marks the engine's
// removal credential as invalid. Whatever is not a badResponse with 400, 401 or 403, for instance
// a 500, becomes "unavailable".
std::string RemovalCoordinator::requestErrorCode(const BackendError &error) {
  const auto *sync = std::get_if<SyncError>(&error);
  if (sync != nullptr && sync->kind == SyncError::Case::badResponse) {
    if (sync->statusCode == 400) {
      return "rejected";
    }
    if (sync->statusCode == 401 || sync->statusCode == 403) {
      env_.engine->setRemovalAuthInvalid(true);
      return "credential_invalid";
    }
  }
  return "unavailable";
}

RemovalCoordinator::QueueOutcome
RemovalCoordinator::queue(RemovalOrigin origin, double now,
                          const std::optional<std::string> &account) {
  using Kind = QueueOutcome::Kind;
  (void)now;
  if (loadMarker()) {
    return {Kind::failed, "committed"};
  }
  std::optional<RemovalCredential> credential;
  std::optional<std::string> synced;
  if (account) {
    // Token and account come from one call rather than two, between which the credential could
    // change.
    std::tie(credential, synced) = env_.engine->removalCredentialWithAccount();
  } else {
    credential = env_.engine->removalCredential();
  }
  if (!credential || credential->token.empty() || !credential->deviceBound) {
    return {Kind::failed, "no_credential"};
  }
  if (account) {
    if (auto refusal = accountRefusal(synced, *account)) {
      env_.log("queue: the credential is not synced as the requesting account; nothing sent");
      return {Kind::failed, *refusal};
    }
  }
  // The fingerprint is stored as the owner of the record. It also goes to setRemovalPending as the
  // fence, which is how a token that changed during the backend call is noticed.
  const std::string fp = RemovalOwner::fingerprint(credential->token);
  dropStaleAwaiting();
  const auto awaiting = env_.engine->removalAwaitingCommit();
  const auto gate = RemovalOwnership::queueGate(
      env_.engine->removalPending(),
      awaiting ? std::optional<std::string>(awaiting->owner) : std::nullopt, fp);
  // A removal already held is no failure: nothing is sent and the app gets no error. Dropping the
  // last read time lets the feed be read again without waiting out the interval.
  if (gate == RemovalOwnership::QueueGate::alreadyHeld) {
    lastFeedReadAt_.reset();
    return {Kind::alreadyHeld, ""};
  }

  auto answer = env_.backend()->queueRemoval(origin, credential->token);
  if (const auto *error = std::get_if<BackendError>(&answer)) {
    auto code = requestErrorCode(*error);
    // The row may exist even though its reply was lost.
    if (code == "unavailable") {
      lastFeedReadAt_.reset();
    }
    return {Kind::failed, std::move(code)};
  }
  const auto &response = std::get<RemovalQueueResponse>(answer);
  cancelRetry_.reset();
  const auto &row = response.row;
  if (row.actionType != kDeleteDaemon) {
    return {Kind::failed, "unavailable"};
  }
  const std::string id = std::to_string(row.id);
  const std::string changed = "queue: the token changed while delete_daemon " + id +
                              " was queued; it waits for its own "
                              "credential";
  // The server can apply the row within the request itself. Such a row is never recorded as
  // pending; it goes straight to awaiting commit, and the commit is left to the next feed read.
  if (row.status == "applied") {
    env_.log("queue: delete_daemon " + id +
             " was applied in the request (cooldown 0 or a decree); the next feed read commits it");
    if (env_.engine->setRemovalAwaitingCommit({row.id, fp}) == RemovalFencedWrite::written) {
      appliedInRequest.insert(row.id);
      lastFeedReadAt_.reset();
      return {Kind::appliedInRequest, ""};
    }
    env_.log(changed);
    return {Kind::failed, "credential_changed"};
  }

  // An existing row may come back without an origin, and this request did not create it, so its
  // origin stays unknown. Only a row created just now takes the origin of this request.
  std::optional<std::string> recordedOrigin = row.origin;
  if (!recordedOrigin && response.created) {
    recordedOrigin = std::string(removalOriginName(origin));
  }
  const RemovalPendingState record{row.id, recordedOrigin, row.expiresAt, fp};
  switch (env_.engine->setRemovalPending(record, fp)) {
  case RemovalFencedWrite::written:
    if (row.remainingSeconds) {
      serverRemaining_ = ServerRemaining{row.id, *row.remainingSeconds, env_.elapsedNow()};
    }
    env_.log(response.created ? "queue: delete_daemon " + id + " pending (new, origin " +
                                    std::string(removalOriginName(origin)) + ")"
                              : "queue: delete_daemon " + id + " pending (existing row)");
    break;
  case RemovalFencedWrite::failed:
    // The row is on the server: the next pending feed adopts it.
    env_.report("the pending removal " + id +
                " could not be recorded in state.json; it is adopted from the pending feed");
    break;
  case RemovalFencedWrite::ownerChanged:
    env_.log(changed);
    return {Kind::failed, "credential_changed"};
  }
  requestError_.reset();
  feedNudged_ = true;
  return {Kind::queued, ""};
}

// The result is left in requestError_, which ends up empty only if the backend cancelled the row
// or did not find it. Unlike queue(), this accepts a credential that is not device-bound; such a
// credential is only kept from reading the feed.
void RemovalCoordinator::processCancel(const std::optional<std::string> &owner,
                                       std::int64_t actionId, const std::string &account,
                                       double now) {
  if (loadMarker()) {
    requestError_ = "committed";
    return;
  }
  const auto [credential, synced] = env_.engine->removalCredentialWithAccount();
  if (!credential || credential->token.empty()) {
    requestError_ = "no_credential";
    return;
  }
  if (auto refusal = accountRefusal(synced, account)) {
    env_.log("cancel: the credential is not synced as the requesting account; nothing sent");
    requestError_ = *refusal;
    return;
  }
  const std::string fp = RemovalOwner::fingerprint(credential->token);
  const std::string changedLine =
      "cancel: the credential changed since the user cancelled; dropped";
  const auto local = env_.engine->removalPending();

  if (!local) {
    const auto awaiting = env_.engine->removalAwaitingCommit();
    if (awaiting && awaiting->owner == fp) {
      if (owner == fp) {
        env_.log("cancel: delete_daemon " + std::to_string(awaiting->id) +
                 " was already applied; not cancellable");
        requestError_ = "not_pending";
      } else {
        env_.log(changedLine);
        requestError_ = "credential_changed";
      }
      lastFeedReadAt_.reset();
      return;
    }
    // The app saw a pending row this daemon has not recorded: read the feed
    // and tell the app what it found.
    const auto reconcilesBefore = pendingReconciles_;
    if (credential->deviceBound) {
      readFeedAndMaybeCommit(now, credential);
    } else {
      lastFeedReadAt_.reset();
    }
    // An unchanged counter means the read did not get as far as reconciling pending rows, so
    // nothing is known about the row. Otherwise the record decides: "refreshed" if one exists now,
    // "not_pending" if none does.
    if (pendingReconciles_ == reconcilesBefore) {
      requestError_ = "unavailable";
    } else {
      requestError_ = env_.engine->removalPending() ? "refreshed" : "not_pending";
    }
    return;
  }

  // A request without an owner differs from any fingerprint and is refused too. A local record
  // without an owner is let through, because it names no other credential.
  if (owner != fp || (local->owner && *local->owner != fp)) {
    env_.log(changedLine);
    requestError_ = "credential_changed";
    lastFeedReadAt_.reset();
    return;
  }
  if (local->actionId != actionId) {
    env_.log("cancel: delete_daemon " + std::to_string(actionId) + " is not the pending row (" +
             std::to_string(local->actionId) + "); nothing sent");
    requestError_ = "not_pending";
    lastFeedReadAt_.reset();
    return;
  }
  const auto answer = env_.backend()->cancelPendingAction(actionId, credential->token);
  if (const auto *error = std::get_if<BackendError>(&answer)) {
    requestError_ = requestErrorCode(*error);
  } else if (std::get<RemovalCancelOutcome>(answer) == RemovalCancelOutcome::notPending) {
    // Applied meanwhile.
    cancelRetry_.reset();
    requestError_ = "not_pending";
  } else {
    // Both cancelled and notFound arrive here: a row the server does not know needs no further
    // cancelling, so the local record goes as well.
    cancelRetry_.reset();
    // Suppressed so that a path-2 removal the user cancelled is not queued
    // again by itself while the app stays away.
    clearPending(*local, "cancelled from the app", fp, true);
    requestError_.reset();
  }
  // The feed would be read with this same credential, so the read is left for later when the
  // server has just refused it or it is not bound to the device.
  if (requestError_ == "credential_invalid" || !credential->deviceBound) {
    lastFeedReadAt_.reset();
    return;
  }
  // The app has to learn how its cancel ended, whatever the feed read does to requestError_ in
  // between.
  const auto outcome = requestError_;
  readFeedAndMaybeCommit(now, credential);
  requestError_ = outcome;
}

} // namespace qm
