#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

// Decides which ended auto-track sessions get their own "stopped" notice:
// each stop waits 6 s, so that an out-of-coins or task-resumed notice that
// explains it can take its place. Also keeps the sessions of the last
// accepted status, tied to the delivery generation, so a sign-out or an
// account change starts afresh. Changed only while one status is handled.
struct StopToastArbiter {
  static constexpr double holdSeconds = 6;

  struct PendingStop {
    std::set<std::string> sessionIds;
    double stoppedAtMono = 0;
    bool operator==(const PendingStop &) const = default;
  };

  std::vector<PendingStop> pending;
  std::optional<std::int64_t> generation;
  // Absent: no reference yet (the next accepted status only records).
  // Present and empty: nothing was running (every session counts as new).
  std::optional<std::map<std::string, std::string>> baseline = std::map<std::string, std::string>{};
  std::optional<std::set<std::string>> webBaseline = std::set<std::string>{};
  // The web sessions already announced as started, newest last, so that a
  // session missing from one reply and back in the next is not announced
  // again (web sessions have no stop notice to wait on).
  static constexpr std::size_t maxAnnounced = 256;
  std::deque<std::string> announced;
  double webPolledAtMono = -std::numeric_limits<double>::infinity();

  // Whether this status may change the arbiter: never while signed out
  // (which resets), nor when the generation moved on while the request was
  // out; a new generation resets first.
  bool accept(std::int64_t pollGeneration, std::int64_t storedGeneration, bool signedOut);
  void reset();
  static bool sessionMissing(const std::string &bundleId, const std::string &sessionId,
                             const std::map<std::string, std::string> &current);
  void recordStop(std::set<std::string> sessionIds, double at);
  // Drops the stops that a notice about any of these sessions explains.
  void absorb(const std::set<std::string> &closingSessionIds);
  void clearPending();
  // Whether the session may be announced as started: not when it was
  // already; records it. A session without an id always may.
  bool announce(const std::optional<std::string> &sessionId);
  // The session is listed again: it did not stop after all. True when a
  // stop of it was pending.
  bool withdrawStop(const std::string &sessionId);
  // Removes the stops that have waited 6 s or more; answers how many.
  std::size_t expire(double nowMono);
};

} // namespace qm
