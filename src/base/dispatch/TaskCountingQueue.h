#pragma once

#include "base/dispatch/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qm::dispatch {

// A serial queue that counts the work it has begun, in front of another
// queue that runs it. A task that reads the count and finds it one past the
// count it read last time knows that nothing else ran on the queue in
// between: state kept only on the queue cannot have changed, whichever code
// would have changed it.
class TaskCountingQueue final : public SerialQueue {
public:
  explicit TaskCountingQueue(std::shared_ptr<SerialQueue> inner);

  const std::string &name() const override;
  void async(Task task) override;
  void asyncAfter(double delaySeconds, Task task) override;
  // Counted too when it runs inline on the queue's own work.
  void sync(const Task &task) override;
  bool isCurrent() const override;

  // Tasks begun so far, the caller's own included when it runs on the queue.
  std::uint64_t tasksBegun() const;
  // Tasks posted (async or sync) that have not begun; delayed work counts
  // only once it begins. On the queue, work posted before the running task
  // has begun, so this is the work ordered after it.
  std::uint64_t tasksWaiting() const;

private:
  Task counted(Task task, bool postedWhenBegun) const;

  std::shared_ptr<SerialQueue> inner_;
  // Shared with the queued work, which may outlive this object.
  std::shared_ptr<std::atomic<std::uint64_t>> begun_;
  // Counted before the work is handed on, so that work already queued is
  // never missing from it.
  std::shared_ptr<std::atomic<std::uint64_t>> posted_;
};

} // namespace qm::dispatch
