// The coordinator's reading of the backend's removal feeds: keeping the
// local pending record in step with the server, and committing rows the
// server applied for this device.
#include "daemon/removal/RemovalCoordinator.h"

#include "base/log/LogLine.h"
#include "base/time/TimeFormat.h"
#include "daemon/core/RemovalOwner.h"
#include "daemon/removal/RemovalNeverCommit.h"

#include <algorithm>

namespace qm {

namespace {

constexpr const char *kDeleteDaemon = "delete_daemon";

// A row that does not state thisDevice as true is left out, the same as one that states false.
bool pendingForThisDevice(const RemovalAppliedRow &row) {
  return row.actionType == kDeleteDaemon && row.thisDevice == true && row.status == "pending";
}

// Clears the engine's awaiting-commit record when the read ends, if it still
// names the action it named at the start.
class AwaitingCleanup {
public:
  AwaitingCleanup(RemovalEngineHooks &engine, std::optional<RemovalAwaitingCommit> snapshot)
      : engine_(engine), snapshot_(std::move(snapshot)) {}
  ~AwaitingCleanup() {
    if (snapshot_) {
      engine_.clearRemovalAwaitingCommit(snapshot_->id);
    }
  }
  // A copy would clear the awaiting record a second time, and too early if it were destroyed
  // first.
  AwaitingCleanup(const AwaitingCleanup &) = delete;
  AwaitingCleanup &operator=(const AwaitingCleanup &) = delete;

private:
  RemovalEngineHooks &engine_;
  std::optional<RemovalAwaitingCommit> snapshot_;
};

} // namespace

void RemovalCoordinator::readFeedAndMaybeCommit(double now,
                                                const std::optional<RemovalCredential> &readWith) {
  // A caller that passes a credential skips both the interval and the credential checks. Otherwise
  // the read is limited by time and needs a device-bound credential with a token.
  std::optional<RemovalCredential> credential = readWith;
  if (!credential) {
    const bool urgent = env_.engine->removalPending() || env_.engine->removalAwaitingCommit();
    if (lastFeedReadAt_) {
      // The short interval needs both a removal in progress and a nudge. Either one alone waits
      // the normal interval.
      const double interval = urgent && feedNudged_ ? kUrgentFeedInterval : kFeedInterval;
      const double since = now - *lastFeedReadAt_;
      // A clock set back below the last read also waits.
      if (since < interval) {
        return;
      }
    }
    credential = env_.engine->removalCredential();
    if (!credential || credential->token.empty() || !credential->deviceBound) {
      return;
    }
  }
  // The nudge is used up and the time set before the requests, so a read that fails also waits the
  // normal interval before the next one.
  feedNudged_ = false;
  lastFeedReadAt_ = now;

  const auto backend = env_.backend();
  std::optional<std::vector<RemovalAppliedRow>> pendingRows;
  // Pending is read before applied. A row the server applies between the two requests then still
  // shows up in the first list or the second; in the opposite order it could be missing from both
  // and look cancelled.
  auto pendingRead = backend->fetchPendingActions(credential->token);
  if (auto *rows = std::get_if<std::vector<RemovalAppliedRow>>(&pendingRead)) {
    // A failed pending read leaves pendingRows unset, which skips the reconcile below. An empty
    // list is different: it says the server holds nothing pending. Either successful read also
    // drops the cancel back-off, so appPresent may try again at once.
    pendingRows = std::move(*rows);
    cancelRetry_.reset();
  }
  auto appliedRead = backend->fetchAppliedDevice(credential->token);
  auto *appliedRows = std::get_if<std::vector<RemovalAppliedRow>>(&appliedRead);
  // Without the applied rows neither the reconcile nor a commit has enough to decide on, and the
  // awaiting record is kept.
  if (appliedRows == nullptr) {
    return;
  }
  cancelRetry_.reset();
  const std::vector<RemovalAppliedRow> applied = std::move(*appliedRows);
  // Built only once both requests are over and the applied rows are in hand. From here each return
  // clears the awaiting record, and a commit further down finishes before that happens.
  const AwaitingCleanup cleanup(*env_.engine, env_.engine->removalAwaitingCommit());

  // An unreadable set is not taken as an empty one, since a row listed in it could then be
  // committed. The return also skips the reconcile.
  const auto neverCommit = RemovalNeverCommit::load(env_.stateDir);
  if (!neverCommit) {
    env_.report(
        "never-commit set unreadable; no removal commits from the feed until it is repaired");
    return;
  }
  const auto handovers = RemovalHandovers::scan(env_.stateDir, env_.mode, now, env_.log);
  if (handovers.held) {
    env_.report(
        "a handover could not be accounted for; no removal commits from the feed while it exists");
    return;
  }
  std::set<std::int64_t> handedOver;
  for (const auto &valid : handovers.valid) {
    for (const auto id : valid.doc.actionIds()) {
      handedOver.insert(id);
    }
  }
  // Reconciling comes before the commit, because commit copies the origin from the local pending
  // record. Ids on the never-commit list and ids already handed over are both excluded: {3} and
  // {7} give {3, 7}.
  if (pendingRows) {
    std::set<std::int64_t> excluded = *neverCommit;
    excluded.insert(handedOver.begin(), handedOver.end());
    if (reconcilePending(*pendingRows, applied, *credential, excluded, now)) {
      ++pendingReconciles_;
    }
  }

  // The pointers refer into applied, which is const and lives to the end of this function. Rows
  // the device has already acknowledged are left out, so a finished removal does not start again.
  std::vector<const RemovalAppliedRow *> candidates;
  for (const auto &row : applied) {
    if (row.actionType == kDeleteDaemon && row.status == "applied" && !row.deviceAcked &&
        row.thisDevice == true && !neverCommit->contains(row.id) && !handedOver.contains(row.id)) {
      candidates.push_back(&row);
    }
  }
  if (candidates.empty()) {
    return;
  }
  // Without an enrollment time there is no way to tell a row meant for this install from one
  // applied before it, so none is committed.
  const auto enrolledAt = EnrollmentMarker::enrolledAt(env_.stateDir);
  if (!enrolledAt) {
    env_.report(
        "this install has no readable enrollment time; removal commits from the feed are held");
    return;
  }
  std::set<std::int64_t> undated;
  std::set<std::int64_t> predating;
  std::vector<std::int64_t> toCommit;
  for (const auto *row : candidates) {
    // A row without an applied time fits neither side of the comparison. It is reported and
    // skipped, and the other rows go on.
    if (!row->appliedAt) {
      undated.insert(row->id);
      continue;
    }
    // The enrollment time is this machine's file time and the applied time
    // the server's: a wrong local clock moves the line between the two
    // outcomes, so both times go to the log with the decision.
    const bool before = *row->appliedAt < *enrolledAt;
    env_.log("feed row " + std::to_string(row->id) + " applied at " +
             timefmt::formatISO8601(*row->appliedAt) + ", this install enrolled at " +
             timefmt::formatISO8601(*enrolledAt) + ": " + (before ? "handed over" : "committed"));
    if (before) {
      // The comparison is strict: with enrollment at 12:00:00, a row applied at 11:59:59 is handed
      // over and one applied at 12:00:00 is committed.
      predating.insert(row->id);
    } else {
      toCommit.push_back(row->id);
    }
  }
  if (!undated.empty()) {
    env_.report("feed rows " + RemovalHandovers::idList(undated) +
                " carry no applied_at; never committed");
  }
  // If the handover cannot be made, the newer rows are not committed in this read either.
  if (!predating.empty() && !handOverPredatingRows(predating, now)) {
    return;
  }
  if (!toCommit.empty()) {
    // The credential that read the rows goes along, so the fence can refuse the commit if it has
    // changed since.
    commit(toCommit, *credential, now);
  }
}

bool RemovalCoordinator::reconcilePending(const std::vector<RemovalAppliedRow> &pendingRows,
                                          const std::vector<RemovalAppliedRow> &applied,
                                          const RemovalCredential &credential,
                                          const std::set<std::int64_t> &excluded, double now) {
  (void)now;
  // The fingerprint of the token that made the request. It goes with every write below, so the
  // engine can answer ownerChanged when another token has taken its place meanwhile.
  const std::string current = RemovalOwner::fingerprint(credential.token);
  std::vector<RemovalOwnership::Listed> listed;
  for (const auto &row : pendingRows) {
    if (pendingForThisDevice(row)) {
      listed.push_back({row.id, row.expiresAt, row.origin});
    }
  }
  // All applied rows count here, whatever their type, status or device, unlike the filtered
  // pending list above.
  std::set<std::int64_t> appliedIds;
  for (const auto &row : applied) {
    appliedIds.insert(row.id);
  }
  const auto local = env_.engine->removalPending();
  // The decision is made on a snapshot of the local record. The Bind and Clear branches
  // dereference that snapshot, so they rely on being chosen only when a local record exists.
  const auto decision =
      RemovalOwnership::afterPendingRead(local, listed, appliedIds, excluded, current);

  bool done = true;
  if (const auto *adopt = std::get_if<RemovalOwnership::Adopt>(&decision)) {
    const auto &row = adopt->row;
    const RemovalPendingState record{row.id, row.origin, row.expiresAt, current};
    switch (env_.engine->setRemovalPending(record, current)) {
    case RemovalFencedWrite::written:
      env_.log("adopted the pending removal " + std::to_string(row.id) + " (origin " +
               log::escapeOutside(row.origin.value_or("not served")) + ") from the pending feed");
      requestError_.reset();
      break;
    // Nothing was written, but the reconcile still counts as done; in this branch only a failed
    // write does not.
    case RemovalFencedWrite::ownerChanged:
      break;
    case RemovalFencedWrite::failed:
      done = false;
      break;
    }
  } else if (const auto *bind = std::get_if<RemovalOwnership::Bind>(&decision)) {
    const auto &row = bind->row;
    // The expiry is taken from the server row even when the row has none, while the origin is
    // replaced only if the row names one.
    RemovalPendingState updated = *local;
    updated.expiresAt = row.expiresAt;
    if (row.origin) {
      updated.origin = row.origin;
    }
    updated.owner = current;
    // An unchanged record is not written again, so a repeated read of the same row costs no write.
    // In this branch any result other than written, including ownerChanged, makes the reconcile
    // count as not done.
    if (updated != *local) {
      if (env_.engine->setRemovalPending(updated, current) != RemovalFencedWrite::written) {
        done = false;
      } else if (local->owner != current) {
        env_.log("pending removal " + std::to_string(row.id) +
                 " is listed under the current token: bound to it (a same-account re-mint)");
      }
    }
    requestError_.reset();
  } else if (const auto *clear = std::get_if<RemovalOwnership::Clear>(&decision)) {
    // The last argument decides whether appGone may queue a new removal. After a handover it may;
    // after a cancel or a foreign record it may not until the app has been seen again.
    switch (*clear) {
    case RemovalOwnership::Clear::handedOver:
      clearPending(*local, "it was handed over (never committed)", current, false);
      break;
    case RemovalOwnership::Clear::cancelled:
      clearPending(*local, "no longer pending on the server for this device (cancelled)", current,
                   true);
      requestError_.reset();
      break;
    case RemovalOwnership::Clear::foreign:
      clearPending(*local, "it belongs to another credential (its row waits for it)", current,
                   true);
      break;
    }
  }

  // The server's own count of the cooldown, for the queued notice and the
  // reinstall cancel.
  if (const auto record = env_.engine->removalPending()) {
    const auto row = std::ranges::find_if(pendingRows, [&](const RemovalAppliedRow &candidate) {
      return candidate.id == record->actionId && pendingForThisDevice(candidate);
    });
    if (row != pendingRows.end() && row->remainingSeconds) {
      // The count is stored with the elapsed time at which it was received, which lets
      // queuedRemaining count down without the wall clock. The record was read afresh above, as
      // the branches before may have replaced or cleared it.
      serverRemaining_ =
          ServerRemaining{record->actionId, *row->remainingSeconds, env_.elapsedNow()};
    }
  }
  return done;
}

void RemovalCoordinator::dropStaleAwaiting() {
  // The awaiting record is kept only while the current token has the fingerprint it was made
  // under. With no credential, an empty token or a different one, it is dropped.
  const auto awaiting = env_.engine->removalAwaitingCommit();
  if (!awaiting) {
    return;
  }
  const auto credential = env_.engine->removalCredential();
  if (credential && !credential->token.empty() &&
      RemovalOwner::fingerprint(credential->token) == awaiting->owner) {
    return;
  }
  env_.engine->clearRemovalAwaitingCommit(awaiting->id);
}

void RemovalCoordinator::clearPending(const RemovalPendingState &record, const std::string &why,
                                      const std::string &readBy, bool suppressRequeue) {
  // The suppression is saved before the record is cleared. If the first write fails the record
  // stays and the whole step is tried again; the opposite order could leave a cleared record with
  // no suppression, and appGone would queue the removal anew.
  if (suppressRequeue && !recordRequeueSuppression()) {
    return;
  }
  const std::string id = std::to_string(record.actionId);
  switch (env_.engine->setRemovalPending(std::nullopt, readBy)) {
  case RemovalFencedWrite::written:
    env_.log("pending removal " + id + " cleared: " + why);
    break;
  case RemovalFencedWrite::ownerChanged:
    env_.log("pending removal " + id + " not cleared: the token changed during the request");
    break;
  case RemovalFencedWrite::failed:
    env_.report("pending removal " + id + " could not be cleared in state.json (" + why +
                "); retried on the next read");
    break;
  }
}

bool RemovalCoordinator::recordRequeueSuppression() {
  // Starts from an empty record if there is none. An existing suppression returns early, so a
  // retry after a failed clear does not write it twice.
  auto record = env_.engine->removalPath2().value_or(RemovalPath2State{});
  if (record.suppressRequeue == true) {
    return true;
  }
  record.suppressRequeue = true;
  if (!env_.engine->setRemovalPath2(record)) {
    env_.report("the requeue suppression could not be recorded in state.json; the pending "
                "record is kept and retried");
    return false;
  }
  return true;
}

std::optional<double> RemovalCoordinator::queuedRemaining(const RemovalPendingState &record,
                                                          double now) const {
  // The server's count wins if it is for this action: 600 s received at elapsed 100 leaves 450 s
  // at elapsed 250. An elapsed clock below the stored time leaves the full 600, and the result
  // does not go under 0.
  if (serverRemaining_ && serverRemaining_->actionId == record.actionId) {
    const double since = env_.elapsedNow() - serverRemaining_->elapsedAt;
    const double left = since < 0 ? serverRemaining_->seconds : serverRemaining_->seconds - since;
    return std::max(left, 0.0);
  }
  if (record.expiresAt) {
    // The fallback uses the wall clock and is not clamped, so it is negative once the expiry has
    // passed. Callers must allow for that.
    return *record.expiresAt - now;
  }
  return std::nullopt;
}

} // namespace qm
