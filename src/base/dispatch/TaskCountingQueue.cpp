#include "base/dispatch/TaskCountingQueue.h"

#include <utility>

namespace qm::dispatch {

TaskCountingQueue::TaskCountingQueue(std::shared_ptr<SerialQueue> inner)
    : inner_(std::move(inner)), begun_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

const std::string &TaskCountingQueue::name() const { return inner_->name(); }

void TaskCountingQueue::async(Task task) { inner_->async(counted(std::move(task))); }

void TaskCountingQueue::asyncAfter(double delaySeconds, Task task) {
  inner_->asyncAfter(delaySeconds, counted(std::move(task)));
}

void TaskCountingQueue::sync(const Task &task) {
  inner_->sync([this, &task] {
    begun_->fetch_add(1, std::memory_order_relaxed);
    task();
  });
}

bool TaskCountingQueue::isCurrent() const { return inner_->isCurrent(); }

std::uint64_t TaskCountingQueue::tasksBegun() const {
  return begun_->load(std::memory_order_relaxed);
}

Task TaskCountingQueue::counted(Task task) const {
  return [begun = begun_, task = std::move(task)] {
    begun->fetch_add(1, std::memory_order_relaxed);
    task();
  };
}

} // namespace qm::dispatch
