#include "base/dispatch/SerialQueue.h"

#include "base/dispatch/CurrentQueue.h"
#include "base/dispatch/Delay.h"
#include "base/dispatch/Semaphore.h"
#include "base/dispatch/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::dispatch {

namespace {

using Clock = std::chrono::steady_clock;

struct Delayed {
  Clock::time_point due;
  std::uint64_t seq;
  Task task;
};

// Orders the heap so its front is the earliest item, first-posted on ties.
bool laterThan(const Delayed &a, const Delayed &b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

// State shared by a queue and its thread, so that the thread can outlive the
// queue object when the last reference to the queue drops inside its own work.
struct Core {
  std::string name;
  std::uint64_t id = detail::newQueueId();
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> ready;
  std::vector<Delayed> delayed;
  std::uint64_t nextSeq = 0;
  bool stopping = false;

  void run() {
    detail::nameCurrentThread(name);
    detail::CurrentQueueScope scope(id);
    std::unique_lock lock(mutex);
    for (;;) {
      const auto now = Clock::now();
      while (!delayed.empty() && delayed.front().due <= now) {
        std::pop_heap(delayed.begin(), delayed.end(), laterThan);
        ready.push_back(std::move(delayed.back().task));
        delayed.pop_back();
      }
      if (!ready.empty()) {
        {
          Task task = std::move(ready.front());
          ready.pop_front();
          lock.unlock();
          task();
          // The task (and whatever it captured) is released before relocking.
        }
        lock.lock();
        continue;
      }
      if (stopping) {
        break;
      }
      if (delayed.empty()) {
        cv.wait(lock);
      } else {
        // By value: the wait reads the deadline again after waking, when
        // work posted meanwhile may have moved the heap's storage.
        const auto due = delayed.front().due;
        cv.wait_until(lock, due);
      }
    }
    // Delayed work not yet due when the queue went away is dropped; its
    // captures are released outside the lock.
    auto dropped = std::move(delayed);
    delayed.clear();
    lock.unlock();
  }
};

class ThreadSerialQueue final : public SerialQueue {
public:
  explicit ThreadSerialQueue(std::string name) : core_(std::make_shared<Core>()) {
    core_->name = std::move(name);
    thread_ = std::thread([core = core_] { core->run(); });
  }

  // Work already queued is finished; delayed work not yet due is dropped.
  ~ThreadSerialQueue() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    core_->cv.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      // The last reference dropped inside this queue's own work: the thread
      // holds the shared state and ends by itself once it has drained.
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  const std::string &name() const override { return core_->name; }

  void async(Task task) override {
    {
      std::lock_guard lock(core_->mutex);
      core_->ready.push_back(std::move(task));
    }
    core_->cv.notify_one();
  }

  void asyncAfter(double delaySeconds, Task task) override {
    const auto due = detail::deadlineAfter(delaySeconds);
    {
      std::lock_guard lock(core_->mutex);
      core_->delayed.push_back(Delayed{due, core_->nextSeq++, std::move(task)});
      std::push_heap(core_->delayed.begin(), core_->delayed.end(), laterThan);
    }
    core_->cv.notify_one();
  }

  bool isCurrent() const override { return detail::currentQueueId() == core_->id; }

private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

} // namespace

void SerialQueue::sync(const Task &task) {
  if (isCurrent()) {
    task();
    return;
  }
  Semaphore done;
  async([&] {
    task();
    done.signal();
  });
  done.wait();
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string name) {
  return std::make_shared<ThreadSerialQueue>(std::move(name));
}

} // namespace qm::dispatch
