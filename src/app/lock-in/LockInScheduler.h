#pragma once

#include <functional>

namespace qm {

// The coordinator's single retry timer.
class LockInScheduler {
public:
  virtual ~LockInScheduler() = default;

  // Runs the action once after the delay; replaces any pending action.
  virtual void schedule(double afterSeconds, std::function<void()> action) = 0;
};

} // namespace qm
