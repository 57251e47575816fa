#pragma once

#include "daemon/core/SystemClock.h"
#include "platform/Clocks.h"

#include <cstdint>
#include <memory>

namespace qm {

// The production clock: monotonic seconds count from one process-wide origin
// on the continuous clock, so every reader in the process shares one time line.
class RealSystemClock : public SystemClock {
public:
  explicit RealSystemClock(std::shared_ptr<const platform::Clocks> clocks);

  double monotonicSeconds() const override;
  double wallSeconds() const override;

  // The continuous-clock instant of the first call in this process; later
  // calls return the same value whatever clocks they pass.
  static std::uint64_t origin(const platform::Clocks &clocks);

private:
  std::shared_ptr<const platform::Clocks> clocks_;
};

} // namespace qm
