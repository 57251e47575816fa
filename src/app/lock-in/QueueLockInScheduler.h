#pragma once

#include "app/lock-in/LockInScheduler.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"

#include <functional>
#include <memory>
#include <utility>

namespace qm {

// The retry timer as a one-shot timer on the coordinator's queue; call it
// from that queue.
class QueueLockInScheduler : public LockInScheduler {
public:
  explicit QueueLockInScheduler(std::shared_ptr<dispatch::SerialQueue> queue)
      : queue_(std::move(queue)) {}

  void schedule(double afterSeconds, std::function<void()> action) override {
    // Destroying the pending timer cancels it: only the newest action fires.
    action_ = std::make_shared<std::function<void()>>(std::move(action));
    timer_ = dispatch::Timer::oneShot(queue_, afterSeconds, [this, action = action_] {
      if (action_ == action) {
        action_.reset();
      }
      (*action)();
    });
  }

  void systemDidWake() override {
    if (!action_) {
      return;
    }
    timer_.reset();
    schedule(0, std::move(*action_));
  }

private:
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::unique_ptr<dispatch::Timer> timer_;
  std::shared_ptr<std::function<void()>> action_;
};

} // namespace qm
