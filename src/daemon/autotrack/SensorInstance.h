#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace qm {

// One browser extension instance that reports the metered sites it has open.
// Kept in memory only: a restarted daemon knows no sensor until it reports.
// Its times are engine monotonic seconds, so no wall-clock step can make a
// quiet sensor look live or a live one look dead.
struct SensorInstance {
  std::set<std::string> open; // metered parent domains, lower-cased
  std::int64_t highWaterSeq = 0;
  double lastSeenAt = 0;
  std::optional<double> disconnectedAt;
  // The last sequence number the instance declared when it said goodbye; a
  // later report above it reconnects the instance.
  std::optional<std::int64_t> goneMaxSeq;
  bool queryOk = false;
  std::set<std::string> afterHold; // hold ids, as given
  int failedQueryStreak = 0;
  std::optional<std::set<std::string>> openHosts; // as given

  bool operator==(const SensorInstance &) const = default;
};

} // namespace qm
