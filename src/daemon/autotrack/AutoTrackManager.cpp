/*
 * Computes auto-track decisions from its arguments alone, keeping no state between calls. evaluate
 * first sorts the stored records into kept, closing and confirmed closed, then picks the opens,
 * then the apps to kill. That order matters: opens skip apps that have a record, and kills skip
 * apps that were kept or are about to open. closeResolution and shadowing stand apart from this
 * pass.
 */
#include "daemon/autotrack/AutoTrackManager.h"

#include "daemon/apps/AppKillEnforcer.h"

#include <algorithm>

namespace qm::AutoTrackManager {

Decision evaluate(const std::vector<AutoTrackSessionState> &sessions,
                  const std::set<std::string> &trackedApps,
                  const std::set<std::string> &runningApps,
                  const std::set<std::string> &openingInFlight, bool canOpen, bool canRemainOpen,
                  double now, const std::set<std::string> &situationHardApps,
                  const std::set<std::string> &protectedBundleIds) {
  Decision decision;
  std::set<std::string> kept;
  std::set<std::string> recorded;
  for (const auto &record : sessions) {
    // Noted for every record, even a tombstone dropped below, so an app with any record is not
    // opened in the same evaluation.
    recorded.insert(record.bundleId);
    const bool running = runningApps.contains(record.bundleId);
    const bool tracked = trackedApps.contains(record.bundleId);

    if (record.closeConfirmed.value_or(false)) {
      // A tombstone only carries the obligation to kill the app while it runs.
      if (tracked && running &&
          !AppKillEnforcer::matchesWithSubBundles(record.bundleId, protectedBundleIds)) {
        decision.sessions.push_back(record);
      }
      continue;
    }
    if (record.reblockEpoch) {
      AutoTrackSessionState closing = record;
      // Filled in only once, so repeated evaluations keep the first answer even if the app has
      // since quit or started.
      if (!closing.reblockedWhileRunning) {
        closing.reblockedWhileRunning = running;
      }
      // Capped at the present: a reblockEpoch 30 seconds ago is sent as it is, one 30 seconds
      // ahead is sent as `now`. The stored record keeps its own value.
      decision.closes.push_back(Close{closing, std::min(*record.reblockEpoch, now), running});
      decision.sessions.push_back(std::move(closing));
      continue;
    }
    // The end itself counts as passed; a record without budgetEnd never runs out here.
    const bool budgetPassed = record.budgetEnd && now >= *record.budgetEnd;
    if (running && tracked && !budgetPassed && canRemainOpen &&
        !situationHardApps.contains(record.bundleId)) {
      decision.sessions.push_back(record);
      kept.insert(record.bundleId);
      continue;
    }
    AutoTrackSessionState closing = record;
    closing.reblockEpoch = now;
    closing.reblockedWhileRunning = running;
    decision.closes.push_back(Close{closing, now, running});
    decision.sessions.push_back(std::move(closing));
  }

  if (canOpen) {
    for (const auto &app : trackedApps) { // a std::set iterates in code-point order
      if (runningApps.contains(app) && !recorded.contains(app) && !openingInFlight.contains(app) &&
          !situationHardApps.contains(app)) {
        decision.opens.push_back(app);
      }
    }
  }

  for (const auto &app : trackedApps) {
    // The binary search relies on `opens` being sorted, which holds because it was filled while
    // iterating the ordered set.
    if (runningApps.contains(app) && !kept.contains(app) &&
        !std::binary_search(decision.opens.begin(), decision.opens.end(), app) &&
        !openingInFlight.contains(app) &&
        !AppKillEnforcer::matchesWithSubBundles(app, protectedBundleIds)) {
      decision.reblockApps.insert(app);
    }
  }
  return decision;
}

CloseResolution closeResolution(const BackendError &error) {
  if (const auto *sync = std::get_if<SyncError>(&error);
      sync && sync->kind == SyncError::Case::badResponse &&
      (sync->statusCode == 403 || sync->statusCode == 404)) {
    return CloseResolution::settled;
  }
  return CloseResolution::keepAndRetry;
}

Shadowing shadowing(const std::set<std::vector<std::string>> &chains,
                    const std::set<std::string> &effectiveHard) {
  Shadowing result;
  // Identifiers seen in at least one chain without a hard-blocked member; one such chain is enough
  // to keep an identifier out of `shadowed`.
  std::set<std::string> clean;
  for (const auto &chain : chains) {
    result.running.insert(chain.begin(), chain.end());
    const bool holdsHard = std::any_of(chain.begin(), chain.end(), [&](const std::string &id) {
      return effectiveHard.contains(id);
    });
    if (!holdsHard) {
      clean.insert(chain.begin(), chain.end());
    }
  }
  // set_difference needs both ranges sorted alike, which the two std::sets guarantee.
  std::set_difference(result.running.begin(), result.running.end(), clean.begin(), clean.end(),
                      std::inserter(result.shadowed, result.shadowed.end()));
  return result;
}

} // namespace qm::AutoTrackManager
