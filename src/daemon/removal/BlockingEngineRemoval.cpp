// Removal hooks of the engine: what the removal coordinator reads and changes,
// the commit fences and the inert teardown.
#include "daemon/core/BlockingEngine.h"

#include "base/dispatch/Semaphore.h"
#include "base/log/LogLine.h"
#include "daemon/beacons/BeaconLog.h"
#include "daemon/core/RemovalOwner.h"
#include "daemon/dns/FilterStatePublisher.h"
#include "daemon/dns/FilterStateWriter.h"
#include "daemon/proxy/PublishedGeneration.h"
#include "daemon/proxy/TunnelRegistry.h"
#include "daemon/removal/EnrollmentMarker.h"

#include <algorithm>
#include <cstdlib>

namespace qm {

namespace {

// Waiting for the engine queue from the engine queue would never return.
void requireOffEngineQueue(const BlockingEngine &engine, std::string_view operation) {
  // The name goes to stderr before the abort, so a crash shows which operation was misused. An
  // abort also stops release builds, where a plain assert may be compiled out.
  if (engine.isOnEngineQueue()) {
    log::writeStderrLine(std::string(operation) + " called on the engine queue");
    std::abort();
  }
}

} // namespace

// --- Reads and fenced writes ---------------------------------------------------------------

std::optional<RemovalCredential> BlockingEngine::removalCredentialOnQueue() const {
  // While inert, setAuthToken keeps a forwarded token only here. An empty one
  // is no credential and must not hide the state's token.
  const std::optional<std::string> &token =
      removalAuthToken && !removalAuthToken->empty() ? removalAuthToken : currentState.authToken;
  if (!token || token->empty()) {
    return std::nullopt;
  }
  // deviceBound records only that a non-empty device id exists, not which one. With an unchanged
  // token, identityGeneration is what tells one identity from the next.
  const bool deviceBound = currentState.deviceId && !currentState.deviceId->empty();
  return RemovalCredential{*token, deviceBound, identityGeneration};
}

std::optional<RemovalCredential> BlockingEngine::removalCredential() {
  return readOnEngineQueue([&] { return removalCredentialOnQueue(); });
}

// Both values are read in one queue step, so the token and the account belong to the same moment.
// Two separate calls could pair a token with the account that replaced it.
std::pair<std::optional<RemovalCredential>, std::optional<std::string>>
BlockingEngine::removalCredentialWithAccount() {
  return readOnEngineQueue(
      [&] { return std::make_pair(removalCredentialOnQueue(), syncedUserId); });
}

std::optional<RemovalPendingState> BlockingEngine::removalPending() {
  return readOnEngineQueue([&] { return currentState.removalPending; });
}

// The order of the checks decides the answer. A caller that no longer owns the credential gets
// ownerChanged even while the engine is inert, and an inert engine answers failed even for an
// unchanged record. Passing nullopt clears the record under the same rules.
RemovalFencedWrite
BlockingEngine::setRemovalPending(const std::optional<RemovalPendingState> &record,
                                  const std::string &ifOwner) {
  return onEngineQueue([&] {
    const auto credential = removalCredentialOnQueue();
    if (!credential || RemovalOwner::fingerprint(credential->token) != ifOwner) {
      return RemovalFencedWrite::ownerChanged;
    }
    if (removalInert) {
      return RemovalFencedWrite::failed;
    }
    // An unchanged record counts as written without touching the file, so a caller may repeat the
    // call freely.
    if (record == currentState.removalPending) {
      return RemovalFencedWrite::written;
    }
    // Disk first: memory never runs ahead of the file.
    BlockingState next = currentState;
    // The change is made on a copy, so a failed write can return at once with nothing to undo in
    // currentState.
    next.removalPending = record;
    if (!BlockingState::writeChecked(next, statePath())) {
      return RemovalFencedWrite::failed;
    }
    currentState.removalPending = record;
    return RemovalFencedWrite::written;
  });
}

std::optional<RemovalAwaitingCommit> BlockingEngine::removalAwaitingCommit() {
  return readOnEngineQueue([&] { return removalAwaiting; });
}

// Held in memory only: nothing is saved here, so the record does not outlive the process. Unlike
// setRemovalPending, it is also accepted while inert, as long as the record's own owner matches
// the current credential.
RemovalFencedWrite BlockingEngine::setRemovalAwaitingCommit(const RemovalAwaitingCommit &record) {
  return onEngineQueue([&] {
    const auto credential = removalCredentialOnQueue();
    if (!credential || RemovalOwner::fingerprint(credential->token) != record.owner) {
      return RemovalFencedWrite::ownerChanged;
    }
    removalAwaiting = record;
    return RemovalFencedWrite::written;
  });
}

void BlockingEngine::clearRemovalAwaitingCommit(std::int64_t id) {
  onEngineQueue([&] {
    // The id is compared so that a late clear for one removal cannot erase the record of another:
    // with id 5 stored, a clear for 6 changes nothing.
    if (removalAwaiting && removalAwaiting->id == id) {
      removalAwaiting.reset();
    }
  });
}

std::optional<RemovalPath2State> BlockingEngine::removalPath2() {
  return readOnEngineQueue([&] { return currentState.removalPath2; });
}

// No owner is checked here. While inert the answer is false even for a record equal to the stored
// one, because that test comes first.
bool BlockingEngine::setRemovalPath2(const std::optional<RemovalPath2State> &record) {
  return onEngineQueue([&] {
    if (removalInert) {
      return false;
    }
    if (record == currentState.removalPath2) {
      return true;
    }
    BlockingState next = currentState;
    next.removalPath2 = record;
    if (!BlockingState::writeChecked(next, statePath())) {
      return false;
    }
    currentState.removalPath2 = record;
    return true;
  });
}

// Tells whether a recorded account deletion may commit a removal. The fingerprint stored with the
// deletion is compared with the state's own token, not with removalAuthToken. If the deletion was
// recorded under one token and the state now holds another, or none, the latch is held, as it is
// while the deletion consumer or a recovery sync is in flight.
RemovalDeletionLatch BlockingEngine::removalDeletionLatchOnQueue() const {
  if (!currentState.accountDeletedAt) {
    return RemovalDeletionLatch::none;
  }
  const auto &token = currentState.authToken;
  const bool sameToken =
      token && !token->empty() && currentState.accountDeletedTokenFingerprint &&
      *currentState.accountDeletedTokenFingerprint == RemovalOwner::fingerprint(*token);
  if (sameToken && !accountDeletionConsumer.inFlight && !recoverySyncInFlight) {
    return RemovalDeletionLatch::committable;
  }
  return RemovalDeletionLatch::held;
}

RemovalDeletionLatch BlockingEngine::removalAccountDeletion() {
  return onEngineQueue([&] { return removalDeletionLatchOnQueue(); });
}

void BlockingEngine::setRemovalAuthInvalid(bool invalid) {
  onEngineQueue([&] { authTokenInvalid = invalid; });
}

std::vector<std::string> BlockingEngine::removalSessionIds() {
  return onEngineQueue([&] {
    // The set drops duplicates and sorts: an app session "b" and two web sessions "a" give {"a",
    // "b"}.
    std::set<std::string> ids;
    for (const auto &session : currentState.autoTrackSessions) {
      ids.insert(session.sessionId);
    }
    for (const auto &session :
         currentState.webSessions.value_or(std::vector<WebAutoTrackSessionState>{})) {
      ids.insert(session.sessionId);
    }
    return std::vector<std::string>(ids.begin(), ids.end());
  });
}

void BlockingEngine::forgetSessionsSettledByTeardown(const std::set<std::string> &sessionIds) {
  if (sessionIds.empty()) {
    return;
  }
  onEngineQueue([&] {
    const auto total = [this] {
      return currentState.autoTrackSessions.size() +
             (currentState.webSessions ? currentState.webSessions->size() : 0);
    };
    const std::size_t before = total();
    std::erase_if(currentState.autoTrackSessions,
                  [&](const auto &session) { return sessionIds.contains(session.sessionId); });
    for (const auto &id : sessionIds) {
      // Runs for every given id, whether or not a web session carries it, and before the sessions
      // themselves are erased.
      noteWebSessionRemovedLocked(id);
    }
    if (currentState.webSessions) {
      std::erase_if(*currentState.webSessions,
                    [&](const auto &session) { return sessionIds.contains(session.sessionId); });
    }
    // The erasures can only shrink the two lists, so an equal total means no session matched and
    // the state need not be saved.
    if (total() != before) {
      persistState();
    }
  });
}

void BlockingEngine::setRemovalHandoverObligations(
    std::vector<RemovalHandoverObligation> obligations) {
  onEngineQueue([&] {
    // Logs only the change between none and some: going from one obligation to three is silent. It
    // must run before the move below, which empties the argument.
    if (removalHandoverObligations.empty() != obligations.empty()) {
      log(obligations.empty() ? std::string("removal handover: no pending ack; own closes are not "
                                            "held")
                              : "removal handover: " + std::to_string(obligations.size()) +
                                    " handover ack(s) pending; the sessions they owe are held");
    }
    removalHandoverObligations = std::move(obligations);
    if (removalHandoverObligations.empty()) {
      // Once nothing is owed, the record of logged sessions is dropped, so a later handover logs
      // each held session anew.
      handoverHeldLogged.clear();
    }
  });
}

// --- Commit fences and the inert teardown ---------------------------------------------------

bool BlockingEngine::fenceForRemovalCommit(const RemovalCredential &readWith) {
  requireOffEngineQueue(*this, "fenceForRemovalCommit");
  bool committed = false;
  queue->sync([&] {
    // The check and the transition share one engine-queue step, so no token
    // change, device change or account switch can fall between them.
    const auto current = removalCredentialOnQueue();
    // A credential that has vanished refuses the commit just like a changed one. If readWith was
    // taken at identity 4 and the engine is now at 5, the caller gets false and the engine keeps
    // running as before; it must read the credential again before another try.
    if (!current || *current != readWith) {
      return;
    }
    enterInertTeardownOnQueue(true);
    committed = true;
  });
  return committed;
}

// Commits a removal that has no credential to compare, so each kind proves its own condition
// inside the same queue step as the transition.
bool BlockingEngine::fenceForRowlessRemovalCommit(RemovalRowlessKind kind,
                                                  const std::function<bool()> &neverEnrolled) {
  requireOffEngineQueue(*this, "fenceForRowlessRemovalCommit");
  bool committed = false;
  queue->sync([&] {
    switch (kind) {
    case RemovalRowlessKind::neverEnrolled:
      // The callback is asked last, and only when there is neither a credential nor a latched
      // deletion; an empty function refuses the commit. It runs on the engine queue, so it must
      // not wait for that queue itself.
      committed = !removalCredentialOnQueue() && !accountDeletionLatched() && neverEnrolled &&
                  neverEnrolled();
      break;
    case RemovalRowlessKind::accountDeleted:
      committed = removalDeletionLatchOnQueue() == RemovalDeletionLatch::committable;
      break;
    }
    if (committed) {
      enterInertTeardownOnQueue(true);
    }
  });
  return committed;
}

void BlockingEngine::enterInertTeardown(bool preserveSessions) {
  requireOffEngineQueue(*this, "enterInertTeardown");
  queue->sync([&] { enterInertTeardownOnQueue(preserveSessions); });
}

// Must run on the engine queue. A repeated call is not skipped: it logs again and bumps the
// identity generation again, so its steps have to tolerate state that is already cleared.
void BlockingEngine::enterInertTeardownOnQueue(bool preserveSessions) {
  log(std::string("🔓 REMOVAL COMMITTED → inert (preserveSessions=") +
      (preserveSessions ? "true" : "false") +
      "); nothing re-engages until the helper boots this daemon out");
  log(BeaconLog::format("removal", {{"disp", "committed"}, {"action", "inert"}}));
  // Set ahead of the steps below, so whatever they call already sees an inert engine. From here on
  // setRemovalPending and setRemovalPath2 refuse to write.
  removalInert = true;
  environment().publisher->retire();
  // Makes credentials read before this point stale: a second fenceForRemovalCommit with the same
  // reading returns false.
  bumpIdentityGeneration();

  // The persisted sessions stay; the teardown acknowledgement settles them
  // with the backend. Only the daemon's own metering is cut.
  if (lastWebMeteringOwner == "daemon") {
    // The new generation is published before the tunnels are killed. In the reverse order a reader
    // could still see the old number after the kill.
    ++policyGeneration;
    if (publishedPolicyGeneration) {
      publishedPolicyGeneration->store(policyGeneration);
    }
    if (tunnelRegistry) {
      tunnelRegistry->abortiveKillAll();
    }
  }
  webOpeningInFlight.clear();
  webClosingInFlight.clear();
  clearWebStopHoldsLocked("removal committed");

  // Changed only after the test above has used the old owner. A teardown repeated right afterwards
  // finds "extension" and leaves the generation and the tunnels alone.
  lastWebMeteringOwner = "extension";
  didSyncWebConfig = true;
  currentState.autoTrackOpenRequestIds.reset();
  autoTrackClosingInFlight.clear();
  autoTrackOpeningInFlight.clear();

  ++stateUpdateGeneration;
  resetEnforcementConfigLocked();

  // The loop takes the members' addresses so that reset empties the members themselves. The null
  // check covers timers that were never started or that an earlier teardown has already dropped.
  for (auto *timer : {&webAutoTrackTimer, &webHeartbeatTimer, &beaconPollTimer}) {
    if (*timer) {
      (*timer)->cancel();
      timer->reset();
    }
  }
  if (sseClient) {
    sseClient->disconnect();
  }
  sseToken.reset();
}

void BlockingEngine::teardownSyncOnQueue() {
  // Normally the fence has run already and only the address cleanup below remains. Without it,
  // this step makes the transition itself, so a teardown never leaves an engine that still
  // enforces.
  if (!removalInert) {
    log("ENFORCEMENT-HEALTH teardownSync: called before the removal fence; entering the inert "
        "posture now");
    enterInertTeardownOnQueue(true);
  }
  // An address resolution still running is discarded when it returns.
  ++blockGeneration;
  currentState.resolvedIPs.clear();
  currentState.resolvedIPsByDomain.reset();
}

// False means the step did not finish in time, not that it was cancelled.
bool BlockingEngine::teardownSync(double timeoutSeconds) {
  requireOffEngineQueue(*this, "teardownSync");
  // Posted, not run synchronously: a stuck engine queue must not hold the
  // caller past its time-out. The step still runs once the queue frees up.
  auto done = std::make_shared<dispatch::Semaphore>();
  // The semaphore is shared because the step may signal it after the caller has given up and
  // returned. The weak pointer keeps a queued step from prolonging the engine's life; if the
  // engine is gone, nothing signals and the wait runs into its time-out.
  queue->async([weak = weak_from_this(), done] {
    if (auto self = weak.lock()) {
      self->teardownSyncOnQueue();
      done->signal();
    }
  });
  return done->waitFor(timeoutSeconds);
}

// --- Engine operations outside the hooks ---------------------------------------------------

void BlockingEngine::bootInertForCommittedRemoval() {
  log("start: committed removal on disk → booting INERT (no projection, no sync, no apply, no "
      "SSE)");
  log(BeaconLog::format("removal", {{"disp", "boot"}, {"action", "inert"}}));
  // Retired first, so no heartbeat stamps a lease over the empty terminal state.
  environment().publisher->retire();
  // Without a resolved state directory nothing is published, and the boot still goes on to the
  // teardown step.
  if (const auto directory = EnrollmentMarker::resolvedStateDir(statePath())) {
    const bool written = environment().publisher->publishEmptyTerminal(*directory);
    // A reported success is not enough: the file is read back as well. Either failure is only
    // logged, and the daemon still boots inert.
    if (!written || !FilterStateWriter::isEmptyTerminal(*directory + "/filter_state.json")) {
      log("ENFORCEMENT-HEALTH removal boot: the EMPTY filter_state.json could not be written and "
          "read back");
    }
  }
  // Start runs on the engine queue already: the teardown step runs in place
  // and so cannot outlast its time-out.
  teardownSyncOnQueue();
}

std::optional<RemovalPendingState>
BlockingEngine::dropRemovalOwnershipForCredentialChangeOnQueue() {
  if (!isOnEngineQueue()) {
    log::writeStderrLine("dropRemovalOwnershipForCredentialChangeOnQueue called off the engine "
                         "queue");
    std::abort();
  }
  // A pending removal belongs to the credential it was queued under; the new
  // one must not inherit it.
  std::optional<RemovalPendingState> dropped = std::move(currentState.removalPending);
  // A moved-from optional still holds a value, so without this reset a hollow record would remain
  // pending.
  currentState.removalPending.reset();
  removalAwaiting.reset();
  if (dropped) {
    log("setAuthToken: the credential changed; the pending removal " +
        std::to_string(dropped->actionId) +
        " is dropped locally and waits for its own credential on the server");
  }
  return dropped;
}

// With no obligation pending even an adopted session may be closed, because the early return comes
// before the adopted test.
bool BlockingEngine::closeHeldForHandover(const std::string &sessionId, double openedAt,
                                          bool adopted, const std::string &lane) {
  if (removalHandoverObligations.empty()) {
    return false;
  }
  // The acknowledgement of a pending handover settles these sessions at its
  // commit time; a CLOSE of our own would end them at another.
  const bool held =
      adopted || std::any_of(removalHandoverObligations.begin(), removalHandoverObligations.end(),
                             [&](const RemovalHandoverObligation &obligation) {
                               // With commitAt 200, a session opened at 100 or exactly at 200 is
                               // held; one opened at 300 is held only if it is listed by id. One
                               // matching obligation is enough.
                               return obligation.sessionIds.contains(sessionId) ||
                                      openedAt <= obligation.commitAt;
                             });
  if (!held) {
    return false;
  }
  // insert reports true only for a new id, so repeated close attempts log one line per session,
  // whichever lane asks.
  if (handoverHeldLogged.insert(sessionId).second) {
    log("removal handover: " + lane + " CLOSE of session=" + log::escapeOutside(sessionId) +
        " held; the handover ack settles it at the commit time");
  }
  return true;
}

} // namespace qm
