#pragma once

#include "platform/Clocks.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace qm {

// The app's clock: seconds on the continuous clock (it counts time asleep)
// since an origin taken once, the first time anything reads it. Notices,
// device setup and the status poll all read it, so their times compare.
class AppClock {
public:
  explicit AppClock(std::shared_ptr<const platform::Clocks> clocks) : clocks_(std::move(clocks)) {}

  // The continuous-clock reading of the origin, in nanoseconds.
  std::uint64_t originNs() const;
  double seconds() const;

private:
  std::shared_ptr<const platform::Clocks> clocks_;
  mutable std::once_flag originTaken_;
  mutable std::uint64_t originNs_ = 0;
};

} // namespace qm
