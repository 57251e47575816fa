// The app auto-track step: enumerate the running apps off the engine queue,
// decide, store, and start the OPENs, CLOSEs and kills the decision asks for;
// the tombstone expiry and the one-shot budget timer.
#include "daemon/autotrack/AutoTrackLogText.h"
#include "daemon/autotrack/AutoTrackManager.h"
#include "daemon/core/BlockingEngine.h"

#include <algorithm>
#include <cstdio>

namespace qm {

namespace {

// A budget end this close (or already past) is handled half a second out,
// so the timer never spins.
constexpr double minimumTimerDelay = 0.5;

std::set<std::string> asSet(const std::vector<std::string> &items) {
  return {items.begin(), items.end()};
}

} // namespace

void BlockingEngine::autoTrackTick() {
  if (removalInert) {
    return;
  }
  if (currentState.autoTrackApps.empty() && currentState.autoTrackSessions.empty()) {
    if (autoTrackTimer) {
      autoTrackTimer->cancel();
      autoTrackTimer.reset();
    }
    autoTrackLastChains.clear();
    return;
  }
  // A budget's end never waits for a picture of what runs that is still
  // being taken, which reading the process table may hold up: the sessions
  // it ends close now, on the last picture, and the fresh one follows.
  const double now = autoTrackNow();
  if (autoTrackEnumerationPending &&
      std::any_of(currentState.autoTrackSessions.begin(), currentState.autoTrackSessions.end(),
                  [&](const AutoTrackSessionState &record) {
                    return !record.reblockEpoch && record.budgetEnd && *record.budgetEnd <= now;
                  })) {
    AppKillEnforcer::RunningApps last;
    last.chains = autoTrackLastChains;
    applyAutoTrackDecision(last);
  }
  // An enumeration over a large process table may outlast a tick: the next
  // tick's decision would use the same picture, so it waits for this one.
  if (autoTrackEnumerationPending) {
    return;
  }
  autoTrackEnumerationPending = true;
  // The apps a decision asks about: those tracked, and those of sessions
  // still recorded.
  std::set<std::string> apps = asSet(currentState.autoTrackApps);
  for (const auto &record : currentState.autoTrackSessions) {
    apps.insert(record.bundleId);
  }
  // The picture's reads wait on the content queue: the process queue is free
  // meanwhile for the next kill scan's cheap verdicts.
  processQueue->async([weak = weakSelf(), env = environment_.apps, engineQueue = queue,
                       contentQueue = contentQueue, apps = std::move(apps)] {
    if (weak.expired()) {
      return;
    }
    const auto apply = [weak, engineQueue](AppKillEnforcer::RunningApps snapshot) {
      engineQueue->async([weak, snapshot = std::move(snapshot)] {
        if (auto engine = weak.lock()) {
          engine->autoTrackEnumerationPending = false;
          engine->applyAutoTrackDecision(snapshot);
        }
      });
    };
    auto cheap = AppKillEnforcer::runningAppChainsCheaply(apps, env);
    // A picture that waits for no read is taken as it is.
    if (!cheap.pending) {
      apply(std::move(cheap.running));
    }
    contentQueue->async([weak, env, apps, apply, cheap = std::move(cheap)]() mutable {
      if (weak.expired()) {
        return;
      }
      const bool waited = cheap.pending != nullptr;
      AppKillEnforcer::addRunningOnceRead(apps, cheap.pending.get(), env, cheap.running);
      if (waited) {
        apply(std::move(cheap.running));
      }
    });
  });
}

void BlockingEngine::applyAutoTrackDecision(const AppKillEnforcer::RunningApps &snapshot) {
  if (removalInert) {
    return;
  }
  const double now = autoTrackNow();
  const std::set<std::string> tracked = asSet(currentState.autoTrackApps);

  const bool energyAllowed =
      !currentState.shouldBlock && (!currentState.coinsEnabled || liveEnergy() > 0);
  const bool canOpen = currentState.authToken && currentState.deviceId &&
                       !currentState.deviceId->empty() && energyAllowed && !authTokenInvalid &&
                       !beaconReleaseActive && !accountDeletionLatched();
  const bool canRemainOpen = energyAllowed || beaconReleaseActive;

  autoTrackLastChains = snapshot.chains;
  expireAutoTrackTombstones();

  const AutoTrackShadowingSets shadow = autoTrackShadowing();
  std::set<std::string> situationHard =
      beaconReleaseActive ? std::set<std::string>{} : currentState.situationHardApps();
  situationHard.insert(shadow.shadowedTracked.begin(), shadow.shadowedTracked.end());

  std::set<std::string> opening;
  for (const auto &[app, opToken] : autoTrackOpeningInFlight) {
    opening.insert(app);
  }
  const std::vector<AutoTrackSessionState> before = currentState.autoTrackSessions;
  const AutoTrackManager::Decision decision =
      AutoTrackManager::evaluate(before, tracked, shadow.running, opening, canOpen, canRemainOpen,
                                 now, situationHard, AppKillEnforcer::protectedBundleIds());

  // The user learns that the coins ran out while an app was in use.
  if (currentState.coinsEnabled && liveEnergy() <= 0 && !beaconReleaseActive) {
    std::set<std::string> openBefore;
    for (const auto &record : before) {
      if (!record.reblockEpoch) {
        openBefore.insert(record.sessionId);
      }
    }
    for (const auto &record : decision.sessions) {
      if (record.reblockEpoch && !record.closeConfirmed.value_or(false) &&
          openBefore.contains(record.sessionId) && decision.reblockApps.contains(record.bundleId) &&
          !situationHard.contains(record.bundleId)) {
        depletionFeedback.record(record.bundleId, DepletionTargetKind::app, accountEpoch,
                                 clock->monotonicSeconds(), record.sessionId);
      }
    }
  }

  if (decision.sessions != currentState.autoTrackSessions) {
    currentState.autoTrackSessions = decision.sessions;
    persistState();
  }

  for (const auto &app : decision.opens) {
    if (const auto witness = snapshot.witnesses.find(app); witness != snapshot.witnesses.end()) {
      log("auto-track: " + log::escapeOutside(app) + " running via pid " +
          std::to_string(witness->second.pid) + " exe " + log::escapeOutside(witness->second.exe));
    }
    performAutoTrackOpen(app);
  }

  const double nowMono = clock->monotonicSeconds();
  autoTrackCloseBackoff.retainIf([&](const std::string &sessionId) {
    return std::any_of(decision.closes.begin(), decision.closes.end(),
                       [&](const auto &close) { return close.session.sessionId == sessionId; });
  });
  for (const auto &close : decision.closes) {
    const auto &record = close.session;
    if (!currentState.authToken || autoTrackClosingInFlight.contains(record.sessionId)) {
      continue;
    }
    if (!autoTrackCloseBackoff.mayAttempt(record.sessionId, nowMono)) {
      continue;
    }
    if (closeHeldForHandover(record.sessionId, record.openedAt,
                             record.adoptedOrphan.value_or(false), "app")) {
      continue;
    }
    autoTrackClosingInFlight.insert(record.sessionId);
    performAutoTrackClose(close);
  }

  if (!decision.reblockApps.empty() && !beaconReleaseActive) {
    dispatchFencedKillScan(KillDecisionContext::Kind::autoTrack,
                           {decision.reblockApps.begin(), decision.reblockApps.end()},
                           "auto-track re-block", KillFence::autoTrackEligibility, std::nullopt);
  }

  scheduleAutoTrackTimer();
}

void BlockingEngine::expireAutoTrackTombstones() {
  const double nowMono = clock->monotonicSeconds();
  std::set<std::string> tombstones;
  for (const auto &record : currentState.autoTrackSessions) {
    if (record.closeConfirmed.value_or(false)) {
      tombstones.insert(record.sessionId);
    }
  }
  std::erase_if(autoTrackTombstoneConfirmedAt,
                [&](const auto &entry) { return !tombstones.contains(entry.first); });

  std::vector<std::string> expired;
  for (const auto &id : tombstones) {
    const auto [stamp, fresh] = autoTrackTombstoneConfirmedAt.try_emplace(id, nowMono);
    // Records loaded after a restart carry no stamp: their lifetime starts now.
    if (!fresh && autoTrackTombstoneLifetime < nowMono - stamp->second) {
      expired.push_back(id);
    }
  }
  if (expired.empty()) {
    return;
  }
  std::erase_if(currentState.autoTrackSessions, [&](const AutoTrackSessionState &record) {
    return record.closeConfirmed.value_or(false) &&
           std::find(expired.begin(), expired.end(), record.sessionId) != expired.end();
  });
  for (const auto &id : expired) {
    autoTrackTombstoneConfirmedAt.erase(id);
  }
  persistState();
  char lifetime[32];
  std::snprintf(lifetime, sizeof lifetime, "%.1f", autoTrackTombstoneLifetime);
  log("auto-track: kill obligation expired for " + AutoTrackLogText::quotedList(expired) +
      " after " + lifetime + "s → normal evaluation resumes");
}

void BlockingEngine::scheduleAutoTrackTimer() {
  if (autoTrackTimer) {
    autoTrackTimer->cancel();
    autoTrackTimer.reset();
  }
  const double now = autoTrackNow();
  std::optional<double> target;
  for (const auto &record : currentState.autoTrackSessions) {
    if (!record.reblockEpoch && record.budgetEnd && *record.budgetEnd > now) {
      target = target ? std::min(*target, *record.budgetEnd) : *record.budgetEnd;
    }
  }
  if (!target) {
    return;
  }
  const double delay = std::max(*target - now, minimumTimerDelay);
  autoTrackTimer = dispatch::Timer::oneShot(queue, delay, [weak = weakSelf()] {
    if (auto engine = weak.lock()) {
      engine->autoTrackTick();
    }
  });
}

} // namespace qm
