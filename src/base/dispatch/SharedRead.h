#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qm::dispatch {

// One read shared by the callers that want it at the same time. A caller
// that arrives while a read is running does not take that read's result (it
// may describe a moment before the caller arrived): it waits for the next
// read, which starts after the running one ends and which every caller
// waiting by then shares. So each result is no older than the call, and a
// crowd of callers costs one or two reads instead of one each.
template <typename T> class SharedRead {
public:
  explicit SharedRead(std::function<T()> read) : read_(std::move(read)) {}

  std::shared_ptr<const T> get() {
    std::unique_lock lock(mutex_);
    const std::uint64_t wanted = started_ + 1;
    while (latestRound_ < wanted) {
      if (running_) {
        ++waiting_;
        ended_.wait(lock);
        --waiting_;
        continue;
      }
      running_ = true;
      const std::uint64_t round = ++started_;
      lock.unlock();
      std::shared_ptr<const T> value;
      try {
        value = std::make_shared<const T>(read_());
      } catch (...) {
        lock.lock();
        running_ = false;
        ended_.notify_all();
        throw;
      }
      lock.lock();
      running_ = false;
      latest_ = value;
      latestRound_ = round;
      ended_.notify_all();
      return value;
    }
    return latest_;
  }

  // Callers waiting for a read to end; lets a test know they arrived.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

private:
  const std::function<T()> read_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;
  std::size_t waiting_ = 0;
  std::uint64_t started_ = 0;
  std::uint64_t latestRound_ = 0;
  std::shared_ptr<const T> latest_;
};

} // namespace qm::dispatch
