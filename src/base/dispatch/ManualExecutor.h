#pragma once

#include "base/dispatch/ConcurrentQueue.h"
#include "base/dispatch/SerialQueue.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qm::dispatch {

// Virtual time for tests: queues made here never run on their own; the test
// drives them with advance() and runUntilIdle(), on the test's thread.
// Work is run in due-time order, and in posting order for equal times.
// sync() on one of these queues runs the task inline on the calling thread.
class ManualExecutor {
public:
  // onAdvance is told of every step of virtual time (in seconds), so fake
  // clocks can move with it.
  explicit ManualExecutor(std::function<void(double)> onAdvance = {});
  ~ManualExecutor();
  ManualExecutor(const ManualExecutor &) = delete;
  ManualExecutor &operator=(const ManualExecutor &) = delete;

  std::shared_ptr<SerialQueue> makeSerialQueue(std::string name);
  std::shared_ptr<ConcurrentQueue> makeConcurrentQueue(std::string name);

  double now() const;
  // Runs everything due within the next `seconds`, stepping time to each due
  // item in turn, then leaves time at now + seconds.
  void advance(double seconds);
  // Runs everything due now, including work that that work posts for now.
  void runUntilIdle();
  std::size_t pendingCount() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace qm::dispatch
