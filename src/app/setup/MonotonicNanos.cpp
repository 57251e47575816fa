/*
 * Converts app-clock seconds to raw monotonic nanoseconds by adding an offset that is measured
 * once and then reused.
 */
#include "app/setup/MonotonicNanos.h"

#include <cmath>
#include <limits>

namespace qm {

std::optional<std::uint64_t> MonotonicNanos::fromContinuousSeconds(double seconds) {
  if (!offsetNs_) {
    std::optional<std::uint64_t> bestBracket;
    std::int64_t bestOffset = 0;
    for (int i = 0; i < kMaxSamples; ++i) {
      const std::uint64_t m1 = rawNs_();
      const auto c = static_cast<std::int64_t>(std::llround(appClockSeconds_() * 1e9));
      const std::uint64_t m2 = rawNs_();
      // A raw clock that ran backwards gets the largest bracket, so that sample is not accepted.
      const std::uint64_t bracket = m2 >= m1 ? m2 - m1 : std::numeric_limits<std::uint64_t>::max();
      if (!bestBracket || bracket < *bestBracket) {
        bestBracket = bracket;
        // Using the earlier raw reading can make the offset too small but not too large, so
        // results err towards early. With m1 at 5,000,000,000 and the app clock at 2 s the offset
        // is 3,000,000,000, and 4 s converts to 6,999,000,000.
        bestOffset = static_cast<std::int64_t>(m1) - c;
      }
      if (bracket <= kMaxBracketNs) {
        break;
      }
    }
    if (!bestBracket || *bestBracket > kMaxBracketNs) {
      return std::nullopt;
    }
    offsetNs_ = bestOffset;
  }
  if (!std::isfinite(seconds)) {
    return std::nullopt;
  }
  // App-clock instants are far inside the signed 64-bit range in nanoseconds.
  const long double exact =
      static_cast<long double>(*offsetNs_) + static_cast<long double>(seconds) * 1e9L - 1e6L;
  if (exact <= 0) {
    return 0;
  }
  if (exact >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(exact);
}

} // namespace qm
