#pragma once

#include "base/dispatch/SerialQueue.h"

#include <memory>

namespace qm::dispatch {

// A timer whose handler runs on a serial queue. The first firing comes one
// interval after arming. cancel() guarantees that no firing starts afterwards;
// destroying the timer cancels it.
class Timer {
public:
  static std::unique_ptr<Timer> repeating(std::shared_ptr<SerialQueue> queue,
                                          double intervalSeconds, Task handler);
  static std::unique_ptr<Timer> oneShot(std::shared_ptr<SerialQueue> queue, double delaySeconds,
                                        Task handler);
  ~Timer();
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

  void cancel();
  bool isCancelled() const;

  struct State;

private:
  explicit Timer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

} // namespace qm::dispatch
