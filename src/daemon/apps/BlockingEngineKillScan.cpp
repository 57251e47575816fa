// Fenced kill scans: dispatched on the engine queue, enumerated on the
// process queue (what needs content read on the content queue), re-checked
// and signalled back on the engine queue.
#include "daemon/autotrack/AutoTrackManager.h"
#include "daemon/core/BlockingEngine.h"

#include <algorithm>

namespace qm {

namespace {

bool listHas(const std::vector<std::string> &list, const std::string &item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool listHas(const std::optional<std::vector<std::string>> &list, const std::string &item) {
  return list && listHas(*list, item);
}

} // namespace

AutoTrackEligibilitySnapshot::AppInputs
AutoTrackEligibilitySnapshot::inputs(const std::string &app) const {
  AppInputs in;
  in.tracked = listHas(tracked, app);
  in.situationHard = situationHard.contains(app);
  for (const auto &session : sessions) {
    if (session.bundleId == app) {
      in.sessions.push_back(session);
      in.sessions.back().closeConfirmed.reset();
    }
  }
  in.opening = opening.contains(app);
  in.common = common;
  return in;
}

void BlockingEngine::dispatchFencedKillScan(KillDecisionContext::Kind kind,
                                            const std::vector<std::string> &apps,
                                            const std::string &tag, KillFence fence,
                                            std::optional<AppRejectionReason> openFailureReason) {
  // A scan over a large process table may outlast the tick: the periodic
  // scans never pile up behind each other. A scan for a failed open carries
  // its own reason and always runs.
  const bool periodic = !openFailureReason;
  if (periodic && !killScansInFlight.insert(tag).second) {
    killScansWanted.insert(tag);
    return;
  }
  // Nor do their reads: while one scan's still wait, the next decides only
  // what needs none.
  const bool reads = !periodic || killReadsInFlight.insert(tag).second;
  const KillDispatchContext context{stateUpdateGeneration,
                                    autoTrackEligibilitySnapshot(std::nullopt), accountEpoch};
  const KillMode mode{kind, apps};
  processQueue->async([weak = weakSelf(), env = environment_.apps, engineQueue = queue,
                       contentQueue = contentQueue, mode, tag, fence, context, openFailureReason,
                       periodic, reads] {
    if (weak.expired()) {
      return;
    }
    const auto execute = [=](std::vector<Candidate> candidates, KillScanPart part) {
      engineQueue->async([weak, candidates = std::move(candidates), tag, fence, context,
                          openFailureReason, periodic, part] {
        if (auto engine = weak.lock()) {
          engine->executeKillScan(candidates, tag, fence, context, openFailureReason, periodic,
                                  part);
        }
      });
    };
    // What is known without reading content is killed first: no file of
    // anyone's holds it up.
    auto [known, pending] = AppKillEnforcer::enumerateCheaply(
        mode, env,
        [&](std::vector<Candidate> first) { execute(std::move(first), KillScanPart::known); });
    if (!reads) {
      execute(std::move(known),
              pending ? KillScanPart::lastKnownLeftUnread : KillScanPart::lastKnown);
      return;
    }
    execute(std::move(known), KillScanPart::lastKnown);
    // The reads wait on a lane of their own: the next scan's kills of what
    // needs none go ahead meanwhile, and so does reading what changed in
    // the desktop entries.
    contentQueue->async([weak, env, mode, execute, pending = std::move(pending)] {
      if (weak.expired()) {
        return;
      }
      execute(pending ? AppKillEnforcer::enumerateOnceRead(mode, *pending, env)
                      : std::vector<Candidate>{},
              KillScanPart::read);
      AppKillEnforcer::refreshIdentitySources(env);
    });
  });
}

void BlockingEngine::executeKillScan(const std::vector<Candidate> &candidates,
                                     const std::string &tag, KillFence fence,
                                     const KillDispatchContext &context,
                                     std::optional<AppRejectionReason> openFailureReason,
                                     bool periodic, KillScanPart part) {
  const bool leftUnread = periodic && part == KillScanPart::lastKnownLeftUnread;
  const bool decided = (periodic && part == KillScanPart::lastKnown) || leftUnread;
  const bool tickSkipped = decided && killScansWanted.erase(tag) > 0;
  if (decided) {
    killScansInFlight.erase(tag);
  }
  // The reads that kept it from reading may have ended meanwhile.
  const bool readsEnded = leftUnread && !killReadsInFlight.contains(tag);
  if (leftUnread && !readsEnded) {
    killReadsWanted.insert(tag);
  }
  const bool readsSkipped =
      periodic && part == KillScanPart::read && killReadsWanted.erase(tag) > 0;
  if (periodic && part == KillScanPart::read) {
    killReadsInFlight.erase(tag);
  }
  signalEligible(candidates, tag, fence, context, openFailureReason);
  // A tick was skipped while the scan decided, or the state moved on and its
  // kills were dropped: the state of now is scanned at once, so what started
  // meanwhile, or a change that keeps an app blocked, waits for no tick more.
  // What was read meanwhile is known to that scan without reading; what
  // started while these reads kept a scan from reading is read there.
  const bool stale = context.stateGeneration != stateUpdateGeneration;
  const bool again = decided ? tickSkipped || stale || readsEnded
                             : part == KillScanPart::read &&
                                   (readsSkipped || (stale && !candidates.empty()));
  if (periodic && fence == KillFence::stateGeneration && again && !accountDeletionLatched() &&
      !removalInert) {
    dispatchBlacklistScan();
  }
}

void BlockingEngine::signalEligible(const std::vector<Candidate> &candidates,
                                    const std::string &tag, KillFence fence,
                                    const KillDispatchContext &context,
                                    std::optional<AppRejectionReason> openFailureReason) {
  if (candidates.empty()) {
    return;
  }
  std::vector<Candidate> eligible;
  std::copy_if(
      candidates.begin(), candidates.end(), std::back_inserter(eligible),
      [&](const Candidate &candidate) { return killStillEligible(candidate, fence, context); });
  if (eligible.empty()) {
    log(tag + " kill superseded at execution (latched, release, or the policy inputs changed), "
              "skipping");
    return;
  }
  // Re-check and signal in one engine-queue block: no policy change can fall
  // between them.
  const auto signalled = AppKillEnforcer::killReportingSignalled(eligible, environment_.apps);
  // The kills stand, but their feedback belongs to the account they were
  // dispatched for.
  if (context.accountEpoch == accountEpoch) {
    recordRejectionFeedback(signalled, fence, openFailureReason);
  }
}

bool BlockingEngine::killStillEligible(const Candidate &candidate, KillFence fence,
                                       const KillDispatchContext &context) const {
  if (accountDeletionLatched() || beaconReleaseActive || removalInert) {
    return false;
  }
  if (fence == KillFence::stateGeneration) {
    return context.stateGeneration == stateUpdateGeneration;
  }
  const std::string &app = candidate.matchedId;
  const AutoTrackShadowingSets shadow = autoTrackShadowing();
  if (context.snapshot.inputs(app) !=
      autoTrackEligibilitySnapshot(shadow.shadowedTracked).inputs(app)) {
    return false;
  }
  const auto &sessions = currentState.autoTrackSessions;
  if (std::any_of(sessions.begin(), sessions.end(), [&](const AutoTrackSessionState &session) {
        return session.bundleId == app && !session.reblockEpoch;
      })) {
    return false;
  }
  if (!shadow.shadowOnly.contains(app)) {
    return true;
  }
  // Blocked only through a hard-blocked companion: only processes that run
  // with that companion go.
  return std::any_of(candidate.chain.begin(), candidate.chain.end(),
                     [&](const std::string &id) { return shadow.hard.contains(id); });
}

AutoTrackShadowingSets BlockingEngine::autoTrackShadowing() const {
  AutoTrackShadowingSets sets;
  if (!beaconReleaseActive) {
    const auto hard = currentState.effectiveHardApps();
    sets.hard.insert(hard.begin(), hard.end());
  }
  auto [running, shadowed] = AutoTrackManager::shadowing(autoTrackLastChains, sets.hard);
  sets.running = std::move(running);
  for (const auto &app : shadowed) {
    if (listHas(currentState.autoTrackApps, app)) {
      sets.shadowedTracked.insert(app);
    }
  }
  const auto situationHard = currentState.situationHardApps();
  for (const auto &app : sets.shadowedTracked) {
    if (!sets.hard.contains(app) && !situationHard.contains(app)) {
      sets.shadowOnly.insert(app);
    }
  }
  return sets;
}

AutoTrackEligibilitySnapshot BlockingEngine::autoTrackEligibilitySnapshot(
    const std::optional<std::set<std::string>> &shadowedTracked) const {
  AutoTrackEligibilitySnapshot snapshot;
  snapshot.tracked = currentState.autoTrackApps;
  snapshot.situationHard = currentState.situationHardApps();
  const auto shadowed = shadowedTracked ? *shadowedTracked : autoTrackShadowing().shadowedTracked;
  snapshot.situationHard.insert(shadowed.begin(), shadowed.end());
  snapshot.sessions = currentState.autoTrackSessions;
  for (const auto &[app, sequence] : autoTrackOpeningInFlight) {
    snapshot.opening.insert(app);
  }
  // Energy is consulted only when coins count.
  snapshot.common.canRemainOpen =
      !currentState.shouldBlock && (!currentState.coinsEnabled || liveEnergy() > 0);
  snapshot.common.authTokenInvalid = authTokenInvalid;
  snapshot.common.token = currentState.authToken;
  snapshot.common.deviceId = currentState.deviceId;
  snapshot.common.latched = accountDeletionLatched();
  snapshot.common.beaconRelease = beaconReleaseActive;
  snapshot.common.identityGeneration = identityGeneration;
  return snapshot;
}

std::optional<std::pair<std::string, AppRejectionReason>>
BlockingEngine::rejection(const Candidate &candidate, KillFence fence,
                          std::optional<AppRejectionReason> openFailureReason) const {
  const std::string &app = candidate.matchedId;
  if (openFailureReason) {
    return std::pair{app, *openFailureReason};
  }
  const bool depleted = currentState.coinsEnabled && liveEnergy() <= 0;
  const auto fromBlockReason = AppRejectionReasons::fromBlockReason(currentState.blockReason);
  const auto blacklistReason = [&](const std::string &id) {
    if (listHas(currentState.blockedApps, id) && !listHas(currentState.autoTrackApps, id)) {
      return AppRejectionReason::alwaysBlocked;
    }
    if (listHas(currentState.situationBlockedApps, id)) {
      return AppRejectionReason::situation;
    }
    if (currentState.meteredLaneFrozen.value_or(false) &&
        listHas(currentState.situationMeteredApps, id)) {
      return fromBlockReason.value_or(AppRejectionReason::situation);
    }
    return fromBlockReason.value_or(depleted ? AppRejectionReason::coinsDepleted
                                             : AppRejectionReason::unspecified);
  };
  if (fence == KillFence::stateGeneration) {
    return std::pair{app, blacklistReason(app)};
  }

  const AutoTrackShadowingSets shadow = autoTrackShadowing();
  if (shadow.shadowOnly.contains(app)) {
    // Recorded under the hard-blocked companion the app ran with.
    for (const auto &id : candidate.chain) {
      if (shadow.hard.contains(id)) {
        return std::pair{id, blacklistReason(id)};
      }
    }
  }
  if (currentState.situationHardApps().contains(app)) {
    return std::pair{app, AppRejectionReason::situation};
  }
  if (!currentState.shouldBlock && (!currentState.coinsEnabled || liveEnergy() > 0)) {
    const bool authorised = currentState.authToken && currentState.deviceId &&
                            !currentState.deviceId->empty() && !authTokenInvalid;
    if (authorised) {
      return std::nullopt;
    }
    return std::pair{app, AppRejectionReason::authorizationUnconfirmed};
  }
  return std::pair{app, fromBlockReason.value_or(depleted ? AppRejectionReason::coinsDepleted
                                                          : AppRejectionReason::unspecified)};
}

void BlockingEngine::recordRejectionFeedback(const std::vector<Candidate> &signalled,
                                             KillFence fence,
                                             std::optional<AppRejectionReason> openFailureReason) {
  if (signalled.empty()) {
    return;
  }
  const double monoNow = clock->monotonicSeconds();
  const std::int64_t epoch = accountEpoch;
  std::set<std::pair<std::uint32_t, std::string>> recorded;
  for (const auto &candidate : signalled) {
    // Told to the account whose process it was; a process whose user ids
    // differ is no one account's, and is told to none.
    if (!candidate.user) {
      continue;
    }
    const auto found = rejection(candidate, fence, openFailureReason);
    if (!found || !recorded.insert({*candidate.user, found->first}).second) {
      continue;
    }
    const auto &sessions = currentState.autoTrackSessions;
    const bool hadSession =
        std::any_of(sessions.begin(), sessions.end(), [&](const AutoTrackSessionState &session) {
          return session.bundleId == found->first;
        });
    appRejectionBuffer.record(found->first, *candidate.user, found->second,
                              hadSession ? AppRejectionKind::sessionEnded
                                         : AppRejectionKind::rejectedOpen,
                              epoch, monoNow);
  }
}

} // namespace qm
