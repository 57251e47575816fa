#include "base/dispatch/Semaphore.h"

#include "base/dispatch/Delay.h"

namespace qm::dispatch {

// Notifies under the lock: a waiter commonly destroys the semaphore as soon
// as its wait returns, which must not happen while the notify is under way.
void Semaphore::signal() {
  std::lock_guard lock(mutex_);
  ++count_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_until(lock, deadline, [this] { return count_ > 0; })) {
    return false;
  }
  --count_;
  return true;
}

bool Semaphore::waitFor(double seconds) { return waitUntil(detail::deadlineAfter(seconds)); }

} // namespace qm::dispatch
