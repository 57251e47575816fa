#pragma once

#include "base/dispatch/Task.h"

#include <deque>
#include <mutex>

namespace qm::dispatch {

// Runs the first of `ready` with `lock` let go, and takes the lock again
// only once the task (and whatever it captured) is released: a capture's end
// may post to the same queue.
inline void runFirstUnlocked(std::deque<Task> &ready, std::unique_lock<std::mutex> &lock) {
  {
    Task task = std::move(ready.front());
    ready.pop_front();
    lock.unlock();
    task();
  }
  lock.lock();
}

} // namespace qm::dispatch
