// Identity changes: what belongs to an old identity is wound down so the new
// one inherits none of it.
#include "daemon/core/BlockingEngine.h"

#include "base/time/TimeFormat.h"
#include "daemon/autotrack/AutoTrackManager.h"
#include "daemon/backend/BackendSync.h"
#include "daemon/beacons/BeaconLog.h"
#include "daemon/removal/EnrollmentMarker.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

namespace qm {

namespace {

// Closes owed by an old identity are given up after this long.
constexpr double settleRetryWindowSeconds = 86'400;
// Upper limit in seconds for the doubling delay. Uncapped, the tenth retry would already wait 512
// times the base delay.
constexpr double settleRetryDelayCap = 300;

// Counts characters, not bytes, of UTF-8 text by leaving out continuation bytes, whose top two
// bits are 10. "é" is the bytes C3 A9: C3 masked with C0 gives C0 and counts, A9 gives 80 and does
// not, so the result is 1.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// These names go into the `account_epoch` beacon line, which the tests match literally. The switch
// has no default, so a compiler that warns about unhandled enumerators will point here when a
// reason is added.
const char *epochBumpReasonName(BlockingEngine::AccountEpochBumpReason reason) {
  switch (reason) {
  case BlockingEngine::AccountEpochBumpReason::tokenChange:
    return "tokenChange";
  case BlockingEngine::AccountEpochBumpReason::deletionConfirmed:
    return "deletionConfirmed";
  case BlockingEngine::AccountEpochBumpReason::repeatedDeleted:
    return "repeatedDeleted";
  }
  return "unknown";
}

// True for a 401 only. Other refusals, 403 among them, are left to
// `AutoTrackManager::closeResolution`.
bool refusedCredential(const BackendError &error) {
  const auto *sync = std::get_if<SyncError>(&error);
  return sync != nullptr && sync->kind == SyncError::Case::badResponse && sync->statusCode == 401;
}

} // namespace

// Refuses an empty token on the spot and leaves the rest to the engine queue, where the state is
// changed. The log shows the token's length, not the token. The queued task holds a weak pointer,
// so a pending change does not keep the engine alive.
void BlockingEngine::setAuthToken(const std::string &token, const std::string &deviceId) {
  log("setAuthToken received (len=" + std::to_string(characterCount(token)) +
      ", deviceBound=" + (deviceId.empty() ? "false" : "true") + ")");
  if (token.empty()) {
    log("setAuthToken: empty token refused (not a credential); nothing changes");
    return;
  }
  queue->async([weak = weakSelf(), token, deviceId] {
    if (auto engine = weak.lock()) {
      engine->setAuthTokenOnQueue(token, deviceId);
    }
  });
}

// Takes one of three routes: an inert removal only notes the token, a latched deletion stores it
// and probes, and otherwise the old identity is wound down before the new one is put in place.
// Everything that needs the old token or the old device has to run before those members are
// overwritten.
void BlockingEngine::setAuthTokenOnQueue(const std::string &token, const std::string &deviceId) {
  // Comes before the early returns, so the enrollment is recorded on all three routes.
  recordEnrollment("set_auth_token");
  // Nothing in `currentState` changes here and nothing is synced; the token is kept apart from the
  // account state.
  if (removalInert) {
    removalAuthToken = token;
    return;
  }
  if (accountDeletionLatched()) {
    setAuthTokenWhileLatched(token, deviceId);
    return;
  }

  // A copy, because the settles and the sign-out below need the old token's value and the member
  // is replaced further down.
  const std::optional<std::string> oldToken = currentState.authToken;
  // A first sign-in is not a change, since there is no older identity to wind down. The same token
  // sent again is not one either: it goes straight on to the save, the poll and `startSSE`, which
  // leaves an open stream of that token alone.
  const bool changed = oldToken && *oldToken != token;
  std::optional<RemovalPendingState> droppedRemoval;
  if (changed) {
    const double now = autoTrackNow();
    // Taken out of the state first: a settle gives up a session the
    // current identity still holds.
    const std::vector<AutoTrackSessionState> sessions =
        std::exchange(currentState.autoTrackSessions, {});
    log("setAuthToken: auth token changed → settling + clearing " +
        std::to_string(sessions.size()) + " stale auto-track session(s)");
    if (!sessions.empty()) {
      settleSessionsBestEffort(sessions, *oldToken, now, "auth-token change");
    }
    // Files the device id and API token under the old token and empties both members. It has to
    // precede `signInDevice`, which may fill them with another account's device.
    signOutDevice(*oldToken);
    currentState.blockReason.reset();
    currentState.activeTaskTitle.reset();
    currentState.activeTaskEarnRate.reset();
    currentState.autoTrackOpenRequestIds.reset();
    autoTrackOpeningInFlight.clear();
    autoTrackClosingInFlight.clear();
    clearWebStateForIdentityChange(oldToken, now, "auth-token change");
    bumpIdentityGeneration();
    bumpAccountEpoch(AccountEpochBumpReason::tokenChange);
    // A fresh consumer forgets the old token's refusals and any probe still out, so they cannot
    // delay or trigger a probe for the new token.
    accountDeletionConsumer = AccountDeletionConsumer{};
    // The result is held back until the new token has been saved, and only then handed to the
    // observer.
    droppedRemoval = dropRemovalOwnershipForCredentialChangeOnQueue();
  }

  currentState.authToken = token;
  if (changed) {
    signInDevice(token, deviceId);
  }
  // Runs after `signInDevice`, so a device id given by the caller has the last word over a
  // remembered one. An empty id leaves whatever is in place.
  if (!deviceId.empty()) {
    currentState.deviceId = deviceId;
  }
  // Saved before the observer, the poll and the stream, so that a restart during any of them comes
  // up with the new identity.
  persistState();
  if (changed && removalCredentialChangeObserver) {
    removalCredentialChangeObserver(droppedRemoval);
  }
  // A poll of the old token still out is dropped as stale on arrival and
  // followed by a re-poll.
  syncTick();
  // The epoch bump cleared `sseToken`, so after a change this opens a new stream. After a first
  // sign-in it opens the first one.
  startSSE();
}

// The engine stays inert: only the backend's "active" answer to a probe,
// followed by an accepted frame, ends the latch.
void BlockingEngine::setAuthTokenWhileLatched(const std::string &token,
                                              const std::string &deviceId) {
  log("setAuthToken while account-deletion latched (len=" + std::to_string(characterCount(token)) +
      ") → storing + re-probing; the latch clears only on the server's active answer");
  // Unlike in `setAuthTokenOnQueue`, a missing stored token counts as a change here, because the
  // latched state may hold none and the probe must still start afresh for the new one.
  const bool changed = !currentState.authToken || *currentState.authToken != token;
  if (changed) {
    // Raised before the probe is sent, so an answer still on its way for the old token carries an
    // outdated epoch.
    bumpAccountEpoch(AccountEpochBumpReason::tokenChange);
    bumpIdentityGeneration();
    // With no old token there is no account to file the device under, so its leftover id and API
    // token are discarded and cannot pass to the new account.
    if (currentState.authToken) {
      signOutDevice(*currentState.authToken);
    } else {
      currentState.deviceApiToken.reset();
      currentState.deviceId.reset();
    }
    signInDevice(token, deviceId);
  }
  if (!deviceId.empty()) {
    currentState.deviceId = deviceId;
  }
  std::optional<RemovalPendingState> droppedRemoval;
  if (changed) {
    droppedRemoval = dropRemovalOwnershipForCredentialChangeOnQueue();
  }
  currentState.authToken = token;
  persistState();

  const double now = clock->monotonicSeconds();
  if (changed) {
    if (removalCredentialChangeObserver) {
      removalCredentialChangeObserver(droppedRemoval);
    }
    // Rebuilt for the new token, keeping the latch. The slow-cadence time set here gives way to
    // `now` just below.
    accountDeletionConsumer =
        AccountDeletionConsumer::latched(now, now + AccountDeletionConsumer::slowProbeSeconds);
  }
  // Makes the probe due at once, also when the same token was sent again: a repeated login is
  // reason enough to ask the server early.
  if (accountDeletionConsumer.isArmed() || accountDeletionConsumer.isLatched()) {
    accountDeletionConsumer.nextProbeMono = now;
  }
  // No `syncTick` and no `startSSE` follow on this route, as the engine must not talk to the
  // backend for frames or events until the latch ends.
  dispatchAccountDeletionProbe();
}

// `std::exchange` moves both values out as it files them, so no moment is left in which the old
// device is still current after sign-out.
void BlockingEngine::signOutDevice(const std::string &oldToken) {
  currentState.signInDevices.signedOut(oldToken,
                                       {std::exchange(currentState.deviceId, std::nullopt),
                                        std::exchange(currentState.deviceApiToken, std::nullopt)});
}

// Restores the device remembered for this token. If "dev-1" is remembered and the caller gives
// "dev-2", nothing is restored and the caller then stores "dev-2" without an API token; with an
// empty given id, "dev-1" returns together with its API token.
void BlockingEngine::signInDevice(const std::string &token, const std::string &givenDeviceId) {
  const auto device = currentState.signInDevices.signedIn(token);
  // A device id given with the token wins; the device's API token belongs
  // to its own device id only.
  if (!device || (!givenDeviceId.empty() && device->deviceId != givenDeviceId)) {
    return;
  }
  currentState.deviceId = device->deviceId;
  currentState.deviceApiToken = device->deviceApiToken;
  log("setAuthToken: this account was signed in on this device before; its device " +
      log::escapeOutside(device->deviceId.value_or("(none)")) + " is in use again");
}

// Key and device id are accepted only as a pair, so an empty one of either refuses the call before
// anything is queued.
void BlockingEngine::setDeviceToken(const std::string &key, const std::string &deviceId) {
  log("setDeviceToken received (device=" + log::escapeOutside(deviceId) +
      ", len=" + std::to_string(characterCount(key)) + ")");
  if (key.empty()) {
    log("setDeviceToken: empty key refused (not a credential); nothing changes");
    return;
  }
  if (deviceId.empty()) {
    log("setDeviceToken: empty device id refused (not a credential); nothing changes");
    return;
  }
  queue->async([weak = weakSelf(), key, deviceId] {
    if (auto engine = weak.lock()) {
      engine->setDeviceTokenOnQueue(key, deviceId);
    }
  });
}

// Replaces the device pair while the account stays. Sessions and web state of the old device are
// settled and cleared, but the account epoch is not bumped: the event stream and probe answers
// belong to the account and remain valid.
void BlockingEngine::setDeviceTokenOnQueue(const std::string &key, const std::string &deviceId) {
  recordEnrollment("set_device_token");
  const auto &storedKey = currentState.deviceApiToken;
  const auto &storedId = currentState.deviceId;
  // Unchanged means that no pair was stored yet or that both key and id match. It is worked out
  // before the assignments below, because the two names are references into the state.
  const bool unchanged = (!storedKey && !storedId) || (storedKey == key && storedId == deviceId);
  if (!unchanged) {
    const double now = autoTrackNow();
    // Emptied before the settles are queued, since `attemptIdentitySettle` gives up a session that
    // the state still lists.
    const std::vector<AutoTrackSessionState> sessions =
        std::exchange(currentState.autoTrackSessions, {});
    if (!sessions.empty()) {
      log("setDeviceToken: identity change → settling + clearing " +
          std::to_string(sessions.size()) + " stale auto-track session(s)");
      // The sessions were opened with the account's auth token, so that is
      // the credential that can close them.
      if (currentState.authToken) {
        settleSessionsBestEffort(sessions, *currentState.authToken, now,
                                 "device-token identity change");
      }
    }
    currentState.autoTrackOpenRequestIds.reset();
    autoTrackOpeningInFlight.clear();
    autoTrackClosingInFlight.clear();
    clearWebStateForIdentityChange(currentState.authToken, now, "device-token identity change");
    // Needed even though the token is the same: proxy capabilities minted for the old device must
    // not work for the new one.
    bumpIdentityGeneration();
  }
  currentState.deviceApiToken = key;
  currentState.deviceId = deviceId;
  persistState();
}

// Does nothing when no state directory can be resolved from the state path.
void BlockingEngine::recordEnrollment(const std::string &reason) {
  if (const auto stateDir = EnrollmentMarker::resolvedStateDir(statePath())) {
    EnrollmentMarker::record(*stateDir, reason, [this](std::string_view line) { log(line); });
  }
}

// Starts a new account era. Events and probe answers stamped with an earlier epoch are dropped on
// arrival. The stream is closed but not reopened here; that is left to a later `startSSE`.
void BlockingEngine::bumpAccountEpoch(AccountEpochBumpReason reason) {
  ++accountEpoch;
  log(BeaconLog::format("account_epoch", {{"reason", epochBumpReasonName(reason)},
                                          {"epoch", std::to_string(accountEpoch)}}));
  // The stream's resume point belongs to the old account: the stream is
  // stopped first, so no late event of it can set the point again, and the
  // next startSSE() opens a fresh one.
  currentState.lastSSEEventId.reset();
  sseClient->disconnect();
  sseClient->forgetLastEventId();
  // `startSSE` skips a token it believes is connected, so without this reset a return to the same
  // token would find no stream and open none.
  sseToken.reset();
}

void BlockingEngine::bumpIdentityGeneration() {
  ++identityGeneration;
  autoTrackLastChains.clear();
  // Every capability minted so far is revoked; pending challenges stay.
  meteredProxyCore->revokeAllCapabilities();
}

// Resets the web side to that of a device that has not synced yet. The caller passes the old
// token, because the closes queued here must be sent with the credential the sessions belong to.
void BlockingEngine::clearWebStateForIdentityChange(const std::optional<std::string> &oldToken,
                                                    double now, const std::string &reason) {
  // A copy, as the member is emptied before the closes are queued; a session still listed there
  // would be taken for live and its close dropped.
  const std::vector<WebAutoTrackSessionState> sessions =
      currentState.webSessions.value_or(std::vector<WebAutoTrackSessionState>{});
  // Only when the daemon did the metering. The new policy generation is published before the
  // tunnels are cut, so a connection made after the cut meets the new number.
  if (lastWebMeteringOwner == "daemon") {
    ++policyGeneration;
    publishedPolicyGeneration->store(policyGeneration);
    tunnelRegistry->abortiveKillAll();
  }
  currentState.webSessions = std::vector<WebAutoTrackSessionState>{};
  // Without an old token there is no credential to close the sessions with, so they are only
  // forgotten locally.
  if (oldToken && !sessions.empty()) {
    settleWebSessionsBestEffort(sessions, *oldToken, now, reason);
  }
  webOpeningInFlight.clear();
  webOpenBackoff = CloseRetryBackoff{webOpenRetryFirstDelay};
  webClosingInFlight.clear();
  syncedWebLeaseIds.clear();
  syncedWebReblockRequestedIds.clear();
  clearWebStopHoldsLocked(reason);
  // These marks fence off older frames. Left at, say, 5 from the old account, they would have the
  // new account's frame of generation 3 rejected as stale.
  currentState.appliedWebLeaseHighWater.reset();
  currentState.appliedWebEnforcementGen.reset();
  currentState.deviceNarrowGen.reset();
  syncedEnforcementGen.reset();
  lastLeaseIngestAt.reset();
  webInvariantForcedFor.clear();
  appInvariantForcedFor.clear();
  appSessionRecordedAtMono.clear();
  autoTrackTombstoneConfirmedAt.clear();
  webTunnelFenceBySession.clear();
  syncedUserId.reset();
  lastWebMeteringOwner.reset();
  lastMeteredShouldServe.clear();
  didSyncWebConfig = false;
  {
    // The lock covers just this assignment; its block ends before the pending mints are failed.
    std::lock_guard guard(sensorsLock);
    openMeteredByInstance = MeteredSensors::noInstances();
  }
  failAllPendingMintsLocked(reason);
}

std::vector<BlockingEngine::SettleClose>
BlockingEngine::settleCloses(const std::vector<AutoTrackSessionState> &sessions, double now) {
  // The close time is the earlier of the session's reblock time and now: a reblock at 1000 with
  // now at 1200 gives 1000, one at 1500 gives 1200, and a session without one gets now. The output
  // keeps the input's order, on which `settleSessionsBestEffort` relies.
  std::vector<SettleClose> closes;
  for (const auto &session : sessions) {
    closes.push_back({session.sessionId, std::min(session.reblockEpoch.value_or(now), now)});
  }
  return closes;
}

void BlockingEngine::settleSessionsBestEffort(const std::vector<AutoTrackSessionState> &sessions,
                                              const std::string &token, double now,
                                              const std::string &reason) {
  std::vector<AutoTrackSessionState> open;
  // Sessions whose close was already confirmed are left out; an unset flag counts as unconfirmed.
  std::copy_if(sessions.begin(), sessions.end(), std::back_inserter(open),
               [](const auto &session) { return !session.closeConfirmed.value_or(false); });
  const auto closes = settleCloses(open, now);
  // Measured on the monotonic clock, so setting the wall clock neither shortens nor stretches the
  // retry window.
  const double deadline = clock->monotonicSeconds() + settleRetryWindowSeconds;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    // `closes[i]` describes `open[i]`, so the id and the bundle belong to the same session. Token
    // and base URL are stored with the entry, so later retries still go to the old account on the
    // server it used. The final 0 is the retry count.
    queueIdentitySettle(SettleKind::app,
                        {closes[i].sessionId, open[i].bundleId, closes[i].reshieldAtEpoch, token,
                         currentState.apiBaseUrl, reason, deadline, 0});
  }
}

void BlockingEngine::settleWebSessionsBestEffort(
    const std::vector<WebAutoTrackSessionState> &sessions, const std::string &token, double now,
    const std::string &reason) {
  const double deadline = clock->monotonicSeconds() + settleRetryWindowSeconds;
  for (const auto &session : sessions) {
    queueIdentitySettle(SettleKind::web, {session.sessionId, session.domain,
                                          std::min(session.reblockEpoch.value_or(now), now), token,
                                          currentState.apiBaseUrl, reason, deadline, 0});
  }
}

// Keeps one entry per session id. A second request for a queued session only moves the close time
// to the earlier of the two, for example from 1200 to 1000; token, deadline and retry count stay,
// and no further attempt starts because the first is still out or waiting.
void BlockingEngine::queueIdentitySettle(SettleKind kind, PendingIdentityWebSettle settle) {
  auto &pending = kind == SettleKind::app ? pendingIdentityAppSettles : pendingIdentityWebSettles;
  if (auto found = pending.find(settle.sessionId); found != pending.end()) {
    found->second.reshieldAtEpoch = std::min(found->second.reshieldAtEpoch, settle.reshieldAtEpoch);
    return;
  }
  // Copied first, because the entry is moved into the map and the attempt needs the id afterwards.
  const std::string sessionId = settle.sessionId;
  pending.emplace(sessionId, std::move(settle));
  attemptIdentitySettle(kind, sessionId);
}

void BlockingEngine::attemptIdentityWebSettle(const std::string &sessionId) {
  attemptIdentitySettle(SettleKind::web, sessionId);
}

void BlockingEngine::attemptIdentityAppSettle(const std::string &sessionId) {
  attemptIdentitySettle(SettleKind::app, sessionId);
}

// Starts one close request. The entry is looked up by id on each try, since it may have been
// finished or dropped while a delayed retry was waiting.
void BlockingEngine::attemptIdentitySettle(SettleKind kind, const std::string &sessionId) {
  auto &pending = kind == SettleKind::app ? pendingIdentityAppSettles : pendingIdentityWebSettles;
  const auto found = pending.find(sessionId);
  if (found == pending.end()) {
    return;
  }
  // A session the current identity holds again is not closed.
  const bool liveAgain =
      kind == SettleKind::app
          ? std::any_of(currentState.autoTrackSessions.begin(),
                        currentState.autoTrackSessions.end(),
                        [&](const auto &session) { return session.sessionId == sessionId; })
          : currentState.webSessions &&
                std::any_of(currentState.webSessions->begin(), currentState.webSessions->end(),
                            [&](const auto &session) { return session.sessionId == sessionId; });
  if (liveAgain) {
    pending.erase(found);
    return;
  }
  // A copy goes to the session queue; the map itself is touched on the engine queue only, so an
  // entry may change or vanish while the request runs.
  const PendingIdentityWebSettle settle = found->second;
  // Session traffic: it must not hold up the polls on the sync queue.
  sessionQueue->async([weak = weakSelf(), factory = backendSyncFactory, settle, kind] {
    const BackendClient client = factory(settle.base);
    const auto request =
        BackendSync::autoTrackCloseRequest(settle.sessionId, settle.reshieldAtEpoch);
    // Sent with the token stored in the entry, which by now is usually no longer the account's
    // current one.
    auto result = client.sync->postJSON(request.path, request.body, settle.token);
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    // Returns to the engine queue with only the kind, the id and the result, so
    // `finishIdentitySettle` has to find the entry again.
    engine->queue->async([weak, kind, id = settle.sessionId, result = std::move(result)] {
      if (auto held = weak.lock()) {
        held->finishIdentitySettle(kind, id, result);
      }
    });
  });
}

// Ends or reschedules an entry. Success, a 401 and a refusal that counts as settled remove it;
// another error is retried until the deadline and then given up. Whatever the log needs is read
// before the erase, since `settle` refers into the map.
void BlockingEngine::finishIdentitySettle(SettleKind kind, const std::string &sessionId,
                                          const BackendResult<std::string> &result) {
  auto &pending = kind == SettleKind::app ? pendingIdentityAppSettles : pendingIdentityWebSettles;
  const auto found = pending.find(sessionId);
  if (found == pending.end()) {
    return;
  }
  PendingIdentityWebSettle &settle = found->second;
  const std::string label = kind == SettleKind::app ? "settle CLOSE" : "settle web CLOSE";
  const std::string session = log::escapeOutside(sessionId);
  const auto *error = std::get_if<BackendError>(&result);
  if (error == nullptr) {
    log(label + " ok (" + settle.reason + "): session=" + session +
        " reshieldAt=" + timefmt::formatLogInstant(settle.reshieldAtEpoch));
    pending.erase(found);
    return;
  }
  const std::string refusedPrefix =
      label + " refused (" + settle.reason + ") for session=" + session + ": " + describe(*error);
  // Retrying is pointless here, as each attempt would carry the same refused token. Tested before
  // the general resolution so that the log can say the row stays open.
  if (refusedCredential(*error)) {
    log(refusedPrefix +
        " (old credential dead: the row stays open server-side, residual) — dropping");
    pending.erase(found);
    return;
  }
  if (AutoTrackManager::closeResolution(*error) == AutoTrackManager::CloseResolution::settled) {
    log(refusedPrefix + " — dropping");
    pending.erase(found);
    return;
  }
  // The deadline is checked when an attempt fails, not when the next one starts, so a failure just
  // before it still earns one more try, up to 300 s later.
  if (clock->monotonicSeconds() < settle.deadlineMono) {
    // Retry count 0 waits the base delay, 1 twice and 2 four times that, up to the cap. The count
    // is raised only after the delay has been worked out.
    const double delay = std::min(identityWebSettleRetryBaseDelay * std::pow(2.0, settle.attempt),
                                  settleRetryDelayCap);
    ++settle.attempt;
    log(label + " retry (" + settle.reason + ") for session=" + session + " in " +
        std::to_string(static_cast<long long>(delay)) + "s: " + describe(*error));
    queue->asyncAfter(delay, [weak = weakSelf(), kind, sessionId] {
      if (auto engine = weak.lock()) {
        engine->attemptIdentitySettle(kind, sessionId);
      }
    });
    return;
  }
  // `attempt` counts retries, so the first try is added for the log: a count of 3 means 4
  // attempts.
  log(label + " ABANDONED (" + settle.reason + ") for session=" + session + " after " +
      std::to_string(settle.attempt + 1) + " attempts: " + describe(*error) +
      " (bound reached, the row stays open server-side, residual)");
  pending.erase(found);
}

} // namespace qm
