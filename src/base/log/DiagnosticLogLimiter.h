#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace qm::log {

// Limits repeated diagnostic lines: at most `capacity` keys remembered (the
// table empties when full); a remembered key is logged `burst` times, then
// again after `relogEvery` seconds (never when absent).
struct DiagnosticLogLimiter {
  struct Seen {
    double lastLoggedAt = 0;
    int repeats = 0;
    int logged = 1;
  };
  std::size_t capacity = 512;
  std::optional<double> relogEvery;
  std::map<std::string, Seen> seen;
  int burst = 1;

  // The repeats suppressed since the last line when the caller should log
  // now; nullopt when it should stay silent.
  std::optional<int> admit(const std::string &key, double now);
};

} // namespace qm::log
