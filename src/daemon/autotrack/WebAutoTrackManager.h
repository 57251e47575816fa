#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace qm {

// The web auto-track manager; only its diagnostic rate limiter is declared
// so far.
struct WebAutoTrackManager {
  // Limits repeated diagnostic lines: at most `capacity` keys remembered; a
  // remembered key is logged again after `relogEvery` seconds (never when
  // absent).
  struct DiagnosticLogLimiter {
    struct Seen {
      double lastLoggedAt = 0;
      int repeats = 0;
    };
    std::size_t capacity = 512;
    std::optional<double> relogEvery;
    std::map<std::string, Seen> seen;
  };
};

} // namespace qm
