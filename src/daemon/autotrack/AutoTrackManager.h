#pragma once

#include "daemon/autotrack/AutoTrackSessionState.h"
#include "daemon/backend/BackendError.h"

#include <set>
#include <string>
#include <vector>

// The pure decisions of app auto-track: which sessions stay open, close or
// open, which running tracked apps must be killed, how a failed CLOSE is
// settled, and which apps run only inside hard-blocked ones.
namespace qm::AutoTrackManager {

// One CLOSE to send.
struct Close {
  // As it is to be stored (with reblockEpoch).
  AutoTrackSessionState session;
  // From when the backend stops charging (wall-clock epoch seconds).
  double reshieldAt = 0;
  bool wasRunning = false;

  bool operator==(const Close &) const = default;
};

struct Decision {
  // Sorted by code point.
  std::vector<std::string> opens;
  // One for every record closing after this evaluation, in input order.
  std::vector<Close> closes;
  // The records to store, in input order.
  std::vector<AutoTrackSessionState> sessions;
  std::set<std::string> reblockApps;
};

enum class CloseResolution { settled, keepAndRetry };

struct Shadowing {
  // Every identifier of every running chain.
  std::set<std::string> running;
  // Identifiers found only in chains that hold a hard-blocked identifier.
  std::set<std::string> shadowed;
};

Decision evaluate(const std::vector<AutoTrackSessionState> &sessions,
                  const std::set<std::string> &trackedApps,
                  const std::set<std::string> &runningApps,
                  const std::set<std::string> &openingInFlight, bool canOpen, bool canRemainOpen,
                  double now, const std::set<std::string> &situationHardApps,
                  const std::set<std::string> &protectedBundleIds);

// A CLOSE the backend answered 403 or 404 will never be accepted: settled.
// Everything else is retried.
CloseResolution closeResolution(const BackendError &error);

Shadowing shadowing(const std::set<std::vector<std::string>> &chains,
                    const std::set<std::string> &effectiveHard);

} // namespace qm::AutoTrackManager
