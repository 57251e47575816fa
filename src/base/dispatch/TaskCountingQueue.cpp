#include "base/dispatch/TaskCountingQueue.h"

#include <utility>

namespace qm::dispatch {

TaskCountingQueue::TaskCountingQueue(std::shared_ptr<SerialQueue> inner)
    : inner_(std::move(inner)), begun_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      posted_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

const std::string &TaskCountingQueue::name() const { return inner_->name(); }

void TaskCountingQueue::async(Task task) {
  posted_->fetch_add(1);
  inner_->async(counted(std::move(task), false));
}

void TaskCountingQueue::asyncAfter(double delaySeconds, Task task) {
  inner_->asyncAfter(delaySeconds, counted(std::move(task), true));
}

void TaskCountingQueue::sync(const Task &task) {
  const bool onQueue = inner_->isCurrent();
  if (!onQueue) {
    posted_->fetch_add(1);
  }
  inner_->sync([this, &task, onQueue] {
    if (onQueue) {
      posted_->fetch_add(1);
    }
    begun_->fetch_add(1);
    task();
  });
}

bool TaskCountingQueue::isCurrent() const { return inner_->isCurrent(); }

std::uint64_t TaskCountingQueue::tasksBegun() const { return begun_->load(); }

std::uint64_t TaskCountingQueue::tasksWaiting() const {
  const std::uint64_t begun = begun_->load();
  return posted_->load() - begun;
}

Task TaskCountingQueue::counted(Task task, bool postedWhenBegun) const {
  return [begun = begun_, posted = postedWhenBegun ? posted_ : nullptr, task = std::move(task)] {
    if (posted) {
      posted->fetch_add(1);
    }
    begun->fetch_add(1);
    task();
  };
}

} // namespace qm::dispatch
