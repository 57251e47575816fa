#pragma once

#include <functional>

namespace qm {

// The coordinator's single retry timer.
class LockInScheduler {
public:
  virtual ~LockInScheduler() = default;

  // Runs the action once after the delay; replaces any pending action.
  virtual void schedule(double afterSeconds, std::function<void()> action) = 0;
  // The machine woke. Timers count awake time only, so a pending action would
  // fire late by the whole sleep: it runs now instead (the coordinator checks
  // its own due times on the continuous clock and waits on if early).
  virtual void systemDidWake() = 0;
};

} // namespace qm
