#include "base/dispatch/ConcurrentQueue.h"

#include "base/dispatch/Delay.h"
#include "base/dispatch/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::dispatch {

namespace {

// Shared by the queue and its workers, so a worker can outlive the queue
// object when the last reference to the queue drops inside a task.
struct PoolCore {
  std::string name;
  std::size_t width = 1;
  std::chrono::nanoseconds idleLimit{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> ready;
  std::map<std::thread::id, std::thread> threads;
  std::size_t idle = 0;
  bool stopping = false;

  void run() {
    detail::nameCurrentThread(name);
    std::unique_lock lock(mutex);
    for (;;) {
      if (!ready.empty()) {
        {
          Task task = std::move(ready.front());
          ready.pop_front();
          lock.unlock();
          task();
        }
        lock.lock();
        continue;
      }
      if (stopping) {
        return;
      }
      ++idle;
      const bool woken =
          cv.wait_for(lock, idleLimit, [this] { return !ready.empty() || stopping; });
      --idle;
      if (!woken) {
        retire();
        return;
      }
    }
  }

  // Called by a worker with the lock held, as it ends for want of work. It
  // lets itself go: nothing would join it before the next start, and a pool
  // that lives as long as the process would hold it unjoined to the end.
  void retire() {
    const auto self = threads.find(std::this_thread::get_id());
    if (self != threads.end()) {
      self->second.detach();
      threads.erase(self);
    }
  }
};

void joinAll(std::vector<std::thread> &threads) {
  for (auto &thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

// Threads are started only when queued work outnumbers idle threads, so a
// lightly used pool stays small.
class ThreadPoolQueue final : public ConcurrentQueue {
public:
  ThreadPoolQueue(std::string name, std::size_t width, double idleSeconds)
      : core_(std::make_shared<PoolCore>()) {
    core_->name = std::move(name);
    core_->width = std::max<std::size_t>(width, 1);
    core_->idleLimit = std::chrono::nanoseconds(detail::delayNs(idleSeconds));
  }

  // Queued work is finished before the workers end.
  ~ThreadPoolQueue() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
      for (auto &[id, thread] : core_->threads) {
        threads.push_back(std::move(thread));
      }
      core_->threads.clear();
    }
    core_->cv.notify_all();
    joinAll(threads);
  }

  const std::string &name() const override { return core_->name; }

  void async(Task task) override {
    bool started = false;
    {
      std::lock_guard lock(core_->mutex);
      core_->ready.push_back(std::move(task));
      if (core_->ready.size() > core_->idle && core_->threads.size() < core_->width) {
        std::thread thread([core = core_] { core->run(); });
        const auto id = thread.get_id();
        core_->threads.emplace(id, std::move(thread));
        started = true;
      }
    }
    if (!started) {
      core_->cv.notify_one();
    }
  }

private:
  std::shared_ptr<PoolCore> core_;
};

} // namespace

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::create(std::string name, std::size_t width,
                                                         double idleSeconds) {
  return std::make_shared<ThreadPoolQueue>(std::move(name), width, idleSeconds);
}

} // namespace qm::dispatch
