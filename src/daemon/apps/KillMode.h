#pragma once

#include "platform/ProcessTable.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

// What a kill decision needs of a scan: its list as a set, and its kind.
struct KillDecisionContext {
  enum class Kind : std::uint8_t { blacklist, autoTrack };

  std::set<std::string> apps;
  Kind kind = Kind::blacklist;
};

// What a kill scan is asked to kill. An identifier is a bundle identifier
// or an executable file name, compared exactly as bytes.
struct KillMode {
  KillDecisionContext::Kind kind = KillDecisionContext::Kind::blacklist;
  std::vector<std::string> apps;

  static KillMode blacklist(std::vector<std::string> apps) {
    return {KillDecisionContext::Kind::blacklist, std::move(apps)};
  }
  static KillMode autoTrack(std::vector<std::string> apps) {
    return {KillDecisionContext::Kind::autoTrack, std::move(apps)};
  }
  KillDecisionContext context() const { return {{apps.begin(), apps.end()}, kind}; }
};

// One process chosen for a kill.
struct Candidate {
  std::int32_t pid = 0;
  // The list entry that matched: one of `chain`, or `exe`.
  std::string matchedId;
  // The innermost identifier (chain's first), absent for an empty chain.
  std::optional<std::string> bundleId;
  // Identifiers of the app enclosing the executable, innermost first.
  std::vector<std::string> chain;
  std::string exe;
  KillDecisionContext::Kind kind = KillDecisionContext::Kind::blacklist;
  // Microseconds; 0 when the start time was unreadable.
  std::uint64_t startedAt = 0;
  // The user the process ran as when chosen; nullopt when its user ids
  // differ or could not be read.
  std::optional<std::uint32_t> user;
  // The file it ran when chosen, when known: the log's name for a program
  // whose path cannot be read.
  std::optional<platform::RunningFile> file = std::nullopt;

  bool operator==(const Candidate &) const = default;
};

} // namespace qm
