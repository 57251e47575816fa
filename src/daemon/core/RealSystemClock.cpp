#include "daemon/core/RealSystemClock.h"

#include <utility>

namespace qm {

RealSystemClock::RealSystemClock(std::shared_ptr<const platform::Clocks> clocks)
    : clocks_(std::move(clocks)) {
  origin(*clocks_);
}

std::uint64_t RealSystemClock::origin(const platform::Clocks &clocks) {
  static const std::uint64_t instant = clocks.continuousNs();
  return instant;
}

double RealSystemClock::monotonicSeconds() const {
  const std::uint64_t start = origin(*clocks_);
  const std::uint64_t now = clocks_->continuousNs();
  // The continuous clock never goes back; clamping keeps the reading
  // non-negative should a caller hand in another clock source.
  const std::uint64_t elapsed = now > start ? now - start : 0;
  return static_cast<double>(elapsed / 1'000'000'000) +
         static_cast<double>(elapsed % 1'000'000'000) * 1e-9;
}

double RealSystemClock::wallSeconds() const { return clocks_->wallSeconds(); }

} // namespace qm
