// The account-deletion latch and its probe schedule.
#include "daemon/core/BlockingEngine.h"

#include "daemon/beacons/BeaconLog.h"
#include "daemon/core/RemovalOwner.h"

namespace qm {

// The latch is the stored time itself, with no flag beside it that could disagree.
// applyConfirmedAccountDeletion sets it and unlatchAccountDeletionLocked clears it.
bool BlockingEngine::accountDeletionLatched() const {
  return currentState.accountDeletedAt.has_value();
}

// Starts asking whether the account is gone. It may be called repeatedly: with the latch set, no
// token, a hold still running or the consumer already armed, it starts nothing.
void BlockingEngine::armAccountDeletionProbe() {
  if (accountDeletionLatched() || !currentState.authToken) {
    return;
  }
  if (accountDeletionConsumer.isLatched()) {
    return;
  }
  const double now = clock->monotonicSeconds();
  // While the hold lasts, arming is refused. With a hold until 1300, a call at 1000 returns here,
  // and one at 1300 clears the hold and arms.
  if (accountDeletionConsumer.holdUntilMono) {
    if (now < *accountDeletionConsumer.holdUntilMono) {
      return;
    }
    accountDeletionConsumer.holdUntilMono.reset();
  }
  if (!accountDeletionConsumer.isArmed()) {
    accountDeletionConsumer.armedAtMono = now;
    // Due immediately, so a probe not sent here is picked up by the next accountDeletionProbeTick
    // that passes its other checks.
    accountDeletionConsumer.nextProbeMono = now;
    accountDeletionConsumer.probeCount = 0;
    // During start the first timer tick sends it.
    if (!inStartup) {
      dispatchAccountDeletionProbe();
    }
  }
}

// Sends the next probe once it is due. There must be a token and a reason to ask, either the latch
// or a rejected token, and no probe may be out already.
void BlockingEngine::accountDeletionProbeTick() {
  const auto &consumer = accountDeletionConsumer;
  if (currentState.authToken && (accountDeletionLatched() || authTokenInvalid) &&
      (consumer.isArmed() || consumer.isLatched()) && !consumer.inFlight &&
      consumer.nextProbeMono && *consumer.nextProbeMono <= clock->monotonicSeconds()) {
    dispatchAccountDeletionProbe();
  }
}

void BlockingEngine::dispatchAccountDeletionProbe() {
  auto &consumer = accountDeletionConsumer;
  if (!currentState.authToken || consumer.inFlight) {
    return;
  }
  // Set before the work is queued, so that another tick cannot send a second probe in the
  // meantime.
  consumer.inFlight = true;
  ++consumer.probeCount;
  // probeCount starts again at 0 with each arming and serves the log. The serial belongs to the
  // engine and survives a reset of the consumer, so it can tell an old result from the newest one.
  const std::int64_t number = ++accountDeletionProbeSerial;
  log("account-deletion probe #" + std::to_string(consumer.probeCount) + " (" +
      (accountDeletionLatched() ? "latched" : "pre-latch") +
      "): asking the backend whether this account was deleted");
  // The request blocks, so it runs on the sync queue, and its result is passed to the engine's
  // queue before any state is touched. The weak pointer keeps a slow request from holding the
  // engine alive. Token and epoch are captured as they are now, to be compared when the answer
  // returns.
  syncQueue->async([weak = weakSelf(), factory = backendSyncFactory,
                    token = *currentState.authToken, epoch = accountEpoch, number] {
    const BackendClient client = factory(std::nullopt);
    auto result = client.sync->fetchAccountDeletionStatus(token);
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->queue->async([weak, result = std::move(result), token, epoch, number] {
      if (auto held = weak.lock()) {
        held->applyAccountDeletionProbeResult(result, token, epoch, number);
      }
    });
  });
}

// Works in three steps: discard an outdated result, sort the rest into deleted, not deleted or no
// answer, then act according to whether the latch is already set.
void BlockingEngine::applyAccountDeletionProbeResult(
    const BackendResult<AccountDeletionStatus> &result, const std::string &token,
    std::int64_t dispatchAccountEpoch, std::int64_t probeNumber) {
  auto &consumer = accountDeletionConsumer;
  // Only the newest probe may end the one in flight: an older result must not
  // free the slot (or arm again) while a newer probe is still out.
  const bool newestInFlight = consumer.inFlight && probeNumber == accountDeletionProbeSerial;
  // If probe 5 is out when the result of probe 4 arrives, 4 differs from the serial and is
  // dropped, and the slot stays with 5.
  if (!currentState.authToken || *currentState.authToken != token ||
      accountEpoch != dispatchAccountEpoch || !newestInFlight) {
    log("account-deletion probe: result for a superseded token, discarding");
    if (accountDeletionLatched() || !newestInFlight) {
      return;
    }
    consumer.armedAtMono.reset();
    consumer.inFlight = false;
    if (!consumer.isLatched()) {
      consumer.nextProbeMono.reset();
    }
    // The discarded answer was about an earlier token or epoch. If the present token is rejected
    // too, the question is asked again with that one.
    if (authTokenInvalid) {
      armAccountDeletionProbe();
    }
    return;
  }

  // Deleted stays in place only for an answer that was decoded and says deleted:true. An error
  // becomes NoAnswer, so an outage or an unreadable body can never count as a deletion.
  AccountDeletionConsumer::Outcome outcome = AccountDeletionConsumer::Deleted{};
  if (const auto *error = std::get_if<BackendError>(&result)) {
    outcome = AccountDeletionConsumer::NoAnswer{describe(*error)};
  } else if (const auto &status = std::get<AccountDeletionStatus>(result); !status.deleted) {
    outcome = AccountDeletionConsumer::NotDeleted{status.status};
  }
  // Has to run before the branches below, because applyConfirmedAccountDeletion overwrites the
  // consumer's schedule with the one for the latched state.
  consumer.probeCompleted(outcome, clock->monotonicSeconds());
  const auto *notDeleted = std::get_if<AccountDeletionConsumer::NotDeleted>(&outcome);
  const auto *noAnswer = std::get_if<AccountDeletionConsumer::NoAnswer>(&outcome);
  // The status is text from the server, so it is escaped before it goes into a log line.
  const std::string status = notDeleted ? log::escapeOutside(notDeleted->status) : "";

  if (accountDeletionLatched()) {
    // "Not deleted" alone does not lift the latch: the status must be the active one, and even
    // then a full sync has to succeed first.
    if (notDeleted && notDeleted->status == AccountDeletionStatus::activeStatus) {
      log("account-deletion probe (latched): server says ACTIVE → recovering via a 200 sync");
      dispatchRecoverySync(token);
    } else if (notDeleted) {
      log("account-deletion probe (latched): status=" + status +
          " → staying inert until a new login");
    } else if (noAnswer) {
      log("account-deletion probe (latched): no definitive answer (" + noAnswer->reason +
          ") → staying inert, next probe on the cadence");
    } else {
      log("account-deletion probe (latched): server still says deleted → staying inert");
      const std::string fingerprint = RemovalOwner::fingerprint(token);
      // Saves only when the fingerprint changed, so repeated probes with the same token do not
      // write the state each time.
      if (currentState.accountDeletedTokenFingerprint != fingerprint) {
        currentState.accountDeletedTokenFingerprint = fingerprint;
        persistState();
      }
      bumpAccountEpoch(AccountEpochBumpReason::repeatedDeleted);
    }
    return;
  }
  // Without the latch, neither a denial nor a missing answer changes the blocking; only a
  // confirmed deletion drops it.
  if (notDeleted) {
    log("account-deletion probe: server says not deleted (status=" + status +
        ") → posture retained, consumer disarmed for 300s");
  } else if (noAnswer) {
    log("account-deletion probe: no definitive answer (" + noAnswer->reason +
        ") → posture retained, will retry");
  } else {
    applyConfirmedAccountDeletion();
  }
}

// Drops all blocking and sets the latch. Generation and epoch are bumped first, so that work begun
// for the deleted account can be recognised as outdated when it returns.
void BlockingEngine::applyConfirmedAccountDeletion() {
  const double now = clock->wallSeconds();
  log("🔓 ACCOUNT DELETED (server-confirmed deleted:true) → dropping blocking posture; the daemon "
      "is inert until the server says active again");
  log(BeaconLog::format("account_deletion", {{"disp", "confirmed"}, {"action", "drop_posture"}}));
  bumpIdentityGeneration();
  bumpAccountEpoch(AccountEpochBumpReason::deletionConfirmed);
  // Nothing is settled with the deleted account's token.
  clearWebStateForIdentityChange(std::nullopt, now, "account deleted");
  lastWebMeteringOwner = "extension";
  didSyncWebConfig = true;
  currentState.autoTrackSessions.clear();
  currentState.autoTrackOpenRequestIds.reset();
  autoTrackOpeningInFlight.clear();
  autoTrackClosingInFlight.clear();
  ++stateUpdateGeneration;

  // Wall time, because this value belongs to the saved state. The consumer's schedule below uses
  // the monotonic clock, which clock changes do not disturb.
  currentState.accountDeletedAt = now;
  // Keeps a fingerprint rather than the token, which is enough to notice later that another token
  // is in use.
  currentState.accountDeletedTokenFingerprint =
      currentState.authToken
          ? std::optional<std::string>(RemovalOwner::fingerprint(*currentState.authToken))
          : std::nullopt;
  resetEnforcementConfigLocked();
  currentState.blockReason.reset();
  currentState.activeTaskTitle.reset();
  currentState.activeTaskEarnRate.reset();
  currentState.deviceApiToken.reset();
  if (beaconPollTimer) {
    beaconPollTimer->cancel();
    beaconPollTimer.reset();
  }

  // Moves the consumer from armed to latched. The first slow probe is due one slowProbeSeconds
  // interval from now, and the tick goes on sending them because the latch replaces
  // authTokenInvalid as the reason to ask.
  auto &consumer = accountDeletionConsumer;
  const double mono = clock->monotonicSeconds();
  consumer.armedAtMono.reset();
  consumer.holdUntilMono.reset();
  consumer.latchedAtMono = mono;
  consumer.nextProbeMono = mono + AccountDeletionConsumer::slowProbeSeconds;
  consumer.inFlight = false;
  authTokenInvalid = false;

  sseClient->disconnect();
  sseToken.reset();
  // Saved before the blocks are taken down, so that an interruption between the two steps still
  // leaves the latch on record.
  persistState();
  removeBlocking();
}

// Empties what enforcement works from and stops its timers. Token, latch and sessions are not
// touched here; the caller deals with those.
void BlockingEngine::resetEnforcementConfigLocked() {
  BlockingState &state = currentState;
  state.shouldBlock = false;
  state.blockedDomains.clear();
  state.blockedApps.clear();
  state.autoTrackDomains.clear();
  state.autoTrackApps.clear();
  state.situationBlockedDomains.reset();
  state.situationBlockedApps.reset();
  state.situationMeteredDomains.reset();
  state.situationMeteredApps.reset();
  state.meteredLaneFrozen.reset();
  state.meteredIPPrefixes.reset();
  state.meteredDomains.reset();
  state.meteredResolvedByDomain.reset();
  currentFormula.reset();
  energyAnchor.reset();
  lastCalendarBlocking.reset();
  // Goes through the addresses of the members, so that the engine's own timers are reset and not
  // copies. A timer that was never created is skipped.
  for (auto *timer : {&thresholdTimer, &calendarBlockTimer, &autoTrackTimer}) {
    if (*timer) {
      (*timer)->cancel();
      timer->reset();
    }
  }
}

// Fetches a full frame after the server said active. It needs the latch and runs one sync at a
// time, so repeated "active" answers do not pile up requests.
void BlockingEngine::dispatchRecoverySync(const std::string &token) {
  if (!accountDeletionLatched() || recoverySyncInFlight) {
    return;
  }
  recoverySyncInFlight = true;
  syncQueue->async([weak = weakSelf(), factory = backendSyncFactory, token, epoch = accountEpoch] {
    const BackendClient client = factory(std::nullopt);
    auto result = client.sync->syncBlocking(token);
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    // The base URL of the client that was used travels with the result, so that it can be stored
    // if the sync succeeds.
    engine->queue->async([weak, result = std::move(result), base = client.baseURL, token, epoch] {
      if (auto held = weak.lock()) {
        held->handleRecoverySyncResult(result, base, token, epoch);
      }
    });
  });
}

void BlockingEngine::handleRecoverySyncResult(const BackendResult<BlockingStateData> &result,
                                              const std::string &clientBaseURL,
                                              const std::string &token,
                                              std::int64_t dispatchEpoch) {
  // Cleared ahead of every return below; otherwise one discarded or failed result would block all
  // later recovery syncs.
  recoverySyncInFlight = false;
  // A token that has since been removed also compares unequal, so a sign-out during the sync
  // discards the frame.
  if (currentState.authToken != token || accountEpoch != dispatchEpoch ||
      !accountDeletionLatched()) {
    log("account-deletion recovery sync: superseded (token/epoch/latch changed), discarding");
    return;
  }
  if (const auto *error = std::get_if<BackendError>(&result)) {
    log("account-deletion recovery sync failed (" + describe(*error) +
        ") → staying inert; next probe on the cadence");
    return;
  }
  currentState.apiBaseUrl = clientBaseURL;
  // The event stream starts again only if updateState accepts the frame. A success status alone is
  // not enough to leave the inert state.
  if (updateState(std::get<BlockingStateData>(result), StateSource::deviceSync, true,
                  std::nullopt)) {
    startSSE();
  } else {
    log("account-deletion recovery sync: frame REJECTED by updateState's fences → staying "
        "latched; next probe on the cadence");
  }
}

void BlockingEngine::unlatchAccountDeletionLocked() {
  log("🔒 ACCOUNT RECOVERED (server-confirmed active + 200 sync) → clearing the deletion latch; "
      "enforcement resumes from this frame");
  log(BeaconLog::format("account_deletion", {{"disp", "recovered"}, {"action", "unlatch"}}));
  currentState.accountDeletedAt.reset();
  currentState.accountDeletedTokenFingerprint.reset();
  // A fresh consumer has no arming, latch or due time, so probing stops until it is armed again. A
  // probe still out finds inFlight false on its return and is discarded.
  accountDeletionConsumer = AccountDeletionConsumer{};
  authTokenInvalid = false;
}

} // namespace qm
