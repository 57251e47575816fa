#pragma once

#include <optional>

namespace qm {

// When a session CLOSE that failed may be sent again: 2 s after the first
// failure, the wait doubling with each further failure up to 5 min. Without
// it a backend that keeps failing would get one CLOSE per session every tick.
struct CloseRetryBackoff {
  static constexpr double firstDelaySeconds = 2;
  static constexpr double maxDelaySeconds = 300;

  // Monotonic seconds before which the CLOSE waits.
  double notBeforeMono = 0;
  // The wait that led to `notBeforeMono`.
  double delaySeconds = 0;

  bool operator==(const CloseRetryBackoff &) const = default;

  bool allowsAttempt(double nowMono) const { return nowMono >= notBeforeMono; }
  // The backoff after one more failure at `nowMono`.
  static CloseRetryBackoff afterFailure(const std::optional<CloseRetryBackoff> &previous,
                                        double nowMono);
};

} // namespace qm
