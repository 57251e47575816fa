/*
 * Keeps the list of stops that wait for their notice and the record of sessions already announced.
 * A handler first calls accept, which may clear everything, and only then records, withdraws or
 * absorbs stops; expire finally takes out those whose wait is over and returns their number.
 */
#include "app/notifications/StopToastArbiter.h"

#include <algorithm>

namespace qm {

bool StopToastArbiter::accept(std::int64_t pollGeneration, std::int64_t storedGeneration,
                              bool signedOut) {
  if (signedOut) {
    reset();
    return false;
  }
  if (pollGeneration != storedGeneration) {
    return false;
  }
  if (generation && *generation != pollGeneration) {
    reset();
  }
  generation = pollGeneration;
  return true;
}

void StopToastArbiter::reset() {
  pending.clear();
  baseline.reset();
  webBaseline.reset();
  announced.clear();
}

bool StopToastArbiter::announce(const std::optional<std::string> &sessionId) {
  if (!sessionId || sessionId->empty()) {
    return true;
  }
  if (std::find(announced.begin(), announced.end(), *sessionId) != announced.end()) {
    return false;
  }
  if (announced.size() >= maxAnnounced) {
    announced.pop_front();
  }
  announced.push_back(*sessionId);
  return true;
}

bool StopToastArbiter::withdrawStop(const std::string &sessionId) {
  bool withdrawn = false;
  for (auto &stop : pending) {
    // The erase stands before the `||` on purpose: the other way round, a first hit would
    // short-circuit and leave the id in later stops.
    withdrawn = stop.sessionIds.erase(sessionId) > 0 || withdrawn;
  }
  std::erase_if(pending, [](const PendingStop &stop) { return stop.sessionIds.empty(); });
  return withdrawn;
}

bool StopToastArbiter::sessionMissing(const std::string &bundleId, const std::string &sessionId,
                                      const std::map<std::string, std::string> &current) {
  const auto it = current.find(bundleId);
  return it == current.end() || it->second != sessionId;
}

void StopToastArbiter::recordStop(std::set<std::string> sessionIds, double at) {
  pending.push_back({std::move(sessionIds), at});
}

void StopToastArbiter::absorb(const std::set<std::string> &closingSessionIds) {
  // One matching id drops the whole stop, unlike withdrawStop. For a stop of {a, b}, absorbing a
  // removes it, while withdrawing a leaves {b} waiting.
  std::erase_if(pending, [&](const PendingStop &stop) {
    return std::any_of(stop.sessionIds.begin(), stop.sessionIds.end(),
                       [&](const std::string &id) { return closingSessionIds.contains(id); });
  });
}

void StopToastArbiter::clearPending() { pending.clear(); }

std::size_t StopToastArbiter::expire(double nowMono) {
  return std::erase_if(pending, [&](const PendingStop &stop) {
    return nowMono - stop.stoppedAtMono >= holdSeconds;
  });
}

} // namespace qm
