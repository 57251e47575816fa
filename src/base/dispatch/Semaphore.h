#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm::dispatch {

// A counting semaphore whose waits can carry a deadline on the uptime clock.
class Semaphore {
public:
  explicit Semaphore(long initial = 0) : count_(initial) {}

  void signal();
  void wait();
  // False when the deadline passed before a signal arrived.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  bool waitFor(double seconds);

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_;
};

} // namespace qm::dispatch
