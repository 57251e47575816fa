/*
 * Converts delays in seconds to bounded nanosecond counts and steady-clock deadlines.
 */
#include "base/dispatch/Delay.h"

#include <cmath>

namespace qm::dispatch::detail {

namespace {
constexpr double maxDelaySeconds = 100.0 * 365 * 24 * 3600;
}

std::int64_t delayNs(double seconds) {
  // Negated so that NaN, which fails every comparison, also lands here.
  if (!(seconds > 0)) {
    return 0;
  }
  // The cap is about 3.15e18 ns, below int64's 9.22e18.
  if (seconds > maxDelaySeconds) {
    seconds = maxDelaySeconds;
  }
  return std::llround(seconds * 1e9);
}

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(delayNs(seconds));
}

} // namespace qm::dispatch::detail
