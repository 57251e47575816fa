// Teardown acknowledgements of the marker's rows and of the handovers, and
// the handover records that keep the feed from committing handed-over rows.
#include "daemon/removal/RemovalCoordinator.h"

#include "daemon/removal/RemovalAckFailure.h"
#include "daemon/removal/RemovalHandovers.h"
#include "daemon/removal/RemovalNeverCommit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// A set drops repeated ids, so each row is acknowledged once per pass, in ascending order.
std::set<std::int64_t> idSet(const RemovalMarkerDoc &doc) {
  const auto ids = doc.actionIds();
  return {ids.begin(), ids.end()};
}

} // namespace

// The due time is shared by the marker and all handovers. Example: a 15 s delay set at 1000 is due
// at 1015; if the clock falls back to 400, the gap of 615 exceeds 15 and the attempt runs now.
bool RemovalCoordinator::ackAttemptDue(double now) const {
  // A due time farther ahead than the delay that set it means the wall
  // clock went back: attempt now rather than wait out the jump.
  return !nextAckAttemptAt_ || now >= *nextAckAttemptAt_ ||
         *nextAckAttemptAt_ - now > nextAckDelay_;
}

// Successive calls wait 15, 30, 60, 120, 240 and then 300 s, until a pass that settles everything
// resets the backoff.
void RemovalCoordinator::scheduleAckRetry(double now) {
  nextAckDelay_ = ackBackoff_;
  nextAckAttemptAt_ = now + ackBackoff_;
  ackBackoff_ = std::min(ackBackoff_ * 2, kAckSlowestCadence);
}

void RemovalCoordinator::clearFailingRun(RemovalMarkerDoc &doc, const std::string &path) {
  if (!doc.clearAckFailingSince()) {
    return;
  }
  if (save(doc, path)) {
    pendingClockResets_.erase(path);
  } else {
    // The file still holds the old start of the run, and the next tick loads it from there.
    // Remembering the path lets ack() repeat the clearing, so that old failures do not count
    // towards the 72 hours.
    pendingClockResets_.insert(path);
  }
}

// The start of the run is kept in the document, so a restart does not begin the 72 hours anew. A
// run begun at 1000 is given up at the first attempt from 260200 on.
bool RemovalCoordinator::noteUnsettledRun(RemovalMarkerDoc &doc, const std::string &path,
                                          double now, const std::string &answers, bool slowest) {
  auto since = doc.ackFailingSince();
  // A start in the future means the clock went back: the run starts again.
  if (!since || *since > now) {
    doc.setAckFailingSince(now);
    if (save(doc, path)) {
      pendingClockResets_.erase(path);
    }
    since = now;
  }
  if (now - *since >= kAckAbandonSeconds) {
    doc.setAckAbandonedAt(now);
    // Giving up counts only once it is on disk; until then the document still owes its
    // acknowledgements.
    if (!save(doc, path)) {
      return false;
    }
    env_.report("D5: teardown ack ABANDONED after 72 h of " + answers + " for " +
                RemovalHandovers::idList(idSet(doc)) +
                "; the sessions are left to the server paths");
    return true;
  }
  if (slowest) {
    // Sets the 300 s wait directly and leaves the doubling backoff where it stood.
    nextAckDelay_ = kAckSlowestCadence;
    nextAckAttemptAt_ = now + kAckSlowestCadence;
  } else {
    scheduleAckRetry(now);
  }
  return false;
}

bool RemovalCoordinator::ack(RemovalMarkerDoc &doc, const std::string &path, double now,
                             bool isHandover) {
  // Done before the due check, so a clearing that could not be saved is retried on each call, even
  // while the next attempt is still waiting.
  if (pendingClockResets_.contains(path)) {
    doc.clearAckFailingSince();
    if (save(doc, path)) {
      pendingClockResets_.erase(path);
    }
  }
  if (!ackAttemptDue(now)) {
    return false;
  }
  const auto credential = env_.engine->removalCredential();
  // Without a credential nothing was sent, so the wait is scheduled but no 72-hour run is started.
  if (!credential) {
    env_.engine->setRemovalAuthInvalid(true);
    scheduleAckRetry(now);
    return false;
  }
  // A document without a settlement is acknowledged with its commit time and an empty session
  // list.
  const auto settlement = doc.settlement().value_or(
      std::make_pair(doc.commitAt().value_or(0), std::vector<std::string>{}));
  const std::string from = isHandover ? " from handover " + path : "";

  std::optional<int> rejectedWith;
  const auto acked = doc.ackedIds();
  for (const std::int64_t id : idSet(doc)) {
    if (!doc.appliedKind() || acked.contains(id)) {
      continue;
    }
    const auto answer =
        env_.backend()->teardownAck(id, settlement.first, settlement.second, credential->token);
    const auto *error = std::get_if<BackendError>(&answer);
    const auto failure = error ? std::optional(RemovalAckFailure::classify(*error)) : std::nullopt;
    // 410: the backend no longer has the action; nothing more can be owed.
    const bool gone = failure && failure->kind == RemovalAckFailure::Kind::rejected &&
                      failure->status == RemovalAckFailure::kGone;
    if (!failure || gone) {
      doc.recordAck(id, now);
      // Any settled row ends the failing run. The path is noted before the save, so if that save
      // fails the clearing is made up for later.
      if (doc.clearAckFailingSince()) {
        pendingClockResets_.insert(path);
      }
      if (!isHandover) {
        env_.engine->setRemovalAuthInvalid(false);
      }
      if (gone) {
        if (reportedRejections_.insert(id).second) {
          env_.report("D5: teardown ack for " + std::to_string(id) +
                      " answered HTTP 410: the action is gone; settled" + from);
        }
      } else {
        const auto &result = std::get<RemovalAckResult>(answer);
        if (isHandover) {
          // Sessions closed by the backend and those listed in the document's own settlement are
          // merged, so the engine forgets both.
          std::set<std::string> settled(result.closedSessionIds.begin(),
                                        result.closedSessionIds.end());
          settled.insert(settlement.second.begin(), settlement.second.end());
          env_.engine->forgetSessionsSettledByTeardown(settled);
        }
        env_.log("D5: acked " + std::to_string(id) + (result.replayed ? " (replay)" : "") + from);
      }
      // Saved after each row, so a restart midway repeats only rows not yet on record. If the save
      // fails, the row is sent again on a later attempt.
      if (!save(doc, path)) {
        return false;
      }
      pendingClockResets_.erase(path);
      continue;
    }
    switch (failure->kind) {
    case RemovalAckFailure::Kind::rejected:
      if (reportedRejections_.insert(id).second) {
        env_.report("D5: teardown ack for " + std::to_string(id) + " REJECTED with HTTP " +
                    std::to_string(failure->status) + "; retried at the slowest cadence");
      }
      if (isHandover && releasedHandovers_.insert(path).second) {
        env_.log("handover " + path +
                 ": ack rejected; its sessions are released to this daemon's own closes");
      }
      rejectedWith = failure->status;
      // Leaves only the switch: the loop goes on to the next id, so one refused row does not hold
      // up the others. The remaining failure kinds end the whole pass.
      break;
    case RemovalAckFailure::Kind::transient:
      // A transient failure breaks the run, so the 72 hours measure only an unbroken series of
      // refusals. After 70 hours of 404 answers, one transient failure starts the count again.
      clearFailingRun(doc, path);
      scheduleAckRetry(now);
      return false;
    case RemovalAckFailure::Kind::unauthorized:
      env_.engine->setRemovalAuthInvalid(true);
      return noteUnsettledRun(doc, path, now, "401/403/404", false);
    case RemovalAckFailure::Kind::notFound:
      return noteUnsettledRun(doc, path, now, "401/403/404", false);
    }
  }
  if (rejectedWith) {
    // A rejection is retried at the slowest cadence, but no longer than the
    // bounded run: a removal never hangs on a row the backend refuses.
    return noteUnsettledRun(doc, path, now,
                            "rejections (HTTP " + std::to_string(*rejectedWith) + ")", true);
  }
  // Clears the shared schedule, so the next handover in the same pass can be tried at once.
  nextAckAttemptAt_.reset();
  ackBackoff_ = kAckFirstBackoff;
  return doc.acksDone();
}

// The order matters: the ids go into the never-commit set, then each handover is acknowledged,
// then its file is deleted. Deleting first would leave a row with neither a handover nor a record
// to keep the feed from committing it.
void RemovalCoordinator::ackHandovers(double now) {
  const auto scan = RemovalHandovers::scan(env_.stateDir, env_.mode, now, env_.log);
  std::set<std::string> validPaths;
  std::set<std::int64_t> ids;
  for (const auto &handover : scan.valid) {
    validPaths.insert(handover.path);
    const auto own = handover.doc.actionIds();
    ids.insert(own.begin(), own.end());
  }
  std::erase_if(releasedHandovers_, [&](const auto &path) { return !validPaths.contains(path); });

  std::set<std::string> consumed;
  if (!scan.valid.empty()) {
    if (RemovalNeverCommit::add(ids, env_.stateDir)) {
      // Works on a copy, because ack() changes the document while scan.valid is still needed for
      // the obligations below.
      for (auto handover : scan.valid) {
        if (!handover.doc.acksDone() && !ack(handover.doc, handover.path, now, true)) {
          // A failed attempt normally sets the shared retry time, so the handovers behind this one
          // would have to wait as well.
          break;
        }
        // The ids are durably on record before the file goes.
        consumed.insert(handover.path);
        if (::unlink(handover.path.c_str()) == 0) {
          env_.log("handover " + handover.path + " consumed");
        }
      }
    } else {
      env_.report("never-commit set could not be written for the handed-over ids; their acks "
                  "wait (their sessions are released)");
      releasedHandovers_.insert(validPaths.begin(), validPaths.end());
    }
  }
  std::vector<RemovalHandovers::Valid> remaining;
  for (const auto &handover : scan.valid) {
    if (!consumed.contains(handover.path)) {
      remaining.push_back(handover);
    }
  }
  env_.engine->setRemovalHandoverObligations(
      RemovalHandovers::obligations(remaining, releasedHandovers_));
}

// Tells the engine about the handovers now on disk without sending or deleting anything, so new
// files count before the next tick.
void RemovalCoordinator::refreshHandoverObligations(double now) {
  const auto scan = RemovalHandovers::scan(env_.stateDir, env_.mode, now, env_.log);
  std::set<std::string> validPaths;
  for (const auto &handover : scan.valid) {
    validPaths.insert(handover.path);
  }
  std::erase_if(releasedHandovers_, [&](const auto &path) { return !validPaths.contains(path); });
  env_.engine->setRemovalHandoverObligations(
      RemovalHandovers::obligations(scan.valid, releasedHandovers_));
}

bool RemovalCoordinator::recordHandedOver(const std::set<std::int64_t> &ids, double now) {
  const auto lock = RemovalLock::take(env_.lockPath, env_.lockTimeout, env_.lockEnv);
  if (!lock) {
    env_.log("handover of rows " + RemovalHandovers::idList(ids) +
             " deferred: the removal lock is busy; retried on the next read");
    return false;
  }
  for (const std::int64_t id : ids) {
    const std::string path = RemovalHandovers::enrollmentPath(env_.stateDir, id);
    struct stat info {};
    // An existing handover is kept, since it may already hold recorded acknowledgements. This also
    // makes a retry cheap: if the second of three files fails, the next call skips the first.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      continue;
    }
    const auto doc = RemovalMarkerDoc::newDocument(env_.mode, {id}, now);
    if (!RemovalFiles::createExclusive(doc.serialised(), path)) {
      env_.report("handover for row " + std::to_string(id) +
                  " (applied before this install enrolled) could not be written; retried on "
                  "the next read");
      return false;
    }
  }
  refreshHandoverObligations(now);
  // A failure here does not undo the result: the files exist, and ackHandovers() adds their ids
  // again before it acknowledges any of them.
  if (!RemovalNeverCommit::add(ids, env_.stateDir)) {
    env_.report("never-commit set could not be written for handed-over rows " +
                RemovalHandovers::idList(ids) + "; their handovers hold them");
  }
  return true;
}

bool RemovalCoordinator::handOverPredatingRows(const std::set<std::int64_t> &ids, double now) {
  const bool recorded = recordHandedOver(ids, now);
  if (recorded) {
    env_.report("feed rows " + RemovalHandovers::idList(ids) +
                " were applied before this install enrolled: handed over (acked, never "
                "committed)");
  }
  return recorded;
}

} // namespace qm
