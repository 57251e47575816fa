/*
 * Forwards work to the wrapped queue with the epilogue call packed into the same queue item, so no
 * other item runs between a task and its epilogue.
 */
#include "base/dispatch/SerialQueueWithEpilogue.h"

#include <utility>

namespace qm::dispatch {

std::shared_ptr<SerialQueueWithEpilogue>
SerialQueueWithEpilogue::wrap(std::shared_ptr<SerialQueue> inner) {
  return std::shared_ptr<SerialQueueWithEpilogue>(new SerialQueueWithEpilogue(std::move(inner)));
}

SerialQueueWithEpilogue::SerialQueueWithEpilogue(std::shared_ptr<SerialQueue> inner)
    : inner_(std::move(inner)) {}

void SerialQueueWithEpilogue::setEpilogue(std::function<void()> epilogue) {
  auto next = std::make_shared<const std::function<void()>>(std::move(epilogue));
  std::lock_guard guard(slot_->lock);
  slot_->epilogue = std::move(next);
}

void SerialQueueWithEpilogue::Slot::run() {
  // The pointer is copied under the lock but called outside it, so an epilogue may itself call
  // setEpilogue, and one replaced while running lives until it returns.
  std::shared_ptr<const std::function<void()>> current;
  {
    std::lock_guard guard(lock);
    current = epilogue;
  }
  // An empty function given to setEpilogue turns the step off; calling it would throw.
  if (current && *current) {
    (*current)();
  }
}

Task SerialQueueWithEpilogue::withEpilogue(Task task) const {
  return [slot = slot_, task = std::move(task)] {
    task();
    slot->run();
  };
}

void SerialQueueWithEpilogue::async(Task task) { inner_->async(withEpilogue(std::move(task))); }

void SerialQueueWithEpilogue::asyncAfter(double delaySeconds, Task task) {
  inner_->asyncAfter(delaySeconds, withEpilogue(std::move(task)));
}

void SerialQueueWithEpilogue::sync(const Task &task) {
  // Already inside a queue item, whose own end decides whether an epilogue follows.
  if (inner_->isCurrent()) {
    task();
    return;
  }
  inner_->sync([&] {
    task();
    slot_->run();
  });
}

void SerialQueueWithEpilogue::syncReading(const Task &task) { inner_->sync(task); }

} // namespace qm::dispatch
