/*
 * Measures seconds from an origin that the first reader fixes through call_once, so concurrent
 * first readers share the same one.
 */
#include "app/notifications/AppClock.h"

namespace qm {

std::uint64_t AppClock::originNs() const {
  std::call_once(originTaken_, [this] { originNs_ = clocks_->continuousNs(); });
  return originNs_;
}

double AppClock::seconds() const {
  const std::uint64_t origin = originNs();
  const std::uint64_t now = clocks_->continuousNs();
  return now >= origin ? static_cast<double>(now - origin) / 1e9 : 0.0;
}

} // namespace qm
