#pragma once

#include "app/lock-in/LockInScheduler.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"

#include <functional>
#include <memory>

namespace qm {

// The retry timer as a one-shot timer on the coordinator's queue; call it
// from that queue.
class QueueLockInScheduler : public LockInScheduler {
public:
  explicit QueueLockInScheduler(std::shared_ptr<dispatch::SerialQueue> queue)
      : queue_(std::move(queue)) {}

  void schedule(double afterSeconds, std::function<void()> action) override {
    // Destroying the pending timer cancels it: only the newest action fires.
    timer_ = dispatch::Timer::oneShot(queue_, afterSeconds, std::move(action));
  }

private:
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::unique_ptr<dispatch::Timer> timer_;
};

} // namespace qm
