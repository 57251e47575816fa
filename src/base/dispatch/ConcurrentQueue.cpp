#include "base/dispatch/ConcurrentQueue.h"

#include "base/dispatch/ThreadName.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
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
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> ready;
  std::vector<std::thread> threads;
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
      cv.wait(lock);
      --idle;
    }
  }
};

// Threads are started only when queued work outnumbers idle threads, so a
// lightly used pool stays small.
class ThreadPoolQueue final : public ConcurrentQueue {
public:
  ThreadPoolQueue(std::string name, std::size_t width) : core_(std::make_shared<PoolCore>()) {
    core_->name = std::move(name);
    core_->width = std::max<std::size_t>(width, 1);
  }

  // Queued work is finished before the workers end.
  ~ThreadPoolQueue() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
      threads = std::move(core_->threads);
    }
    core_->cv.notify_all();
    for (auto &thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  const std::string &name() const override { return core_->name; }

  void async(Task task) override {
    {
      std::lock_guard lock(core_->mutex);
      core_->ready.push_back(std::move(task));
      if (core_->ready.size() > core_->idle && core_->threads.size() < core_->width) {
        core_->threads.emplace_back([core = core_] { core->run(); });
        return;
      }
    }
    core_->cv.notify_one();
  }

private:
  std::shared_ptr<PoolCore> core_;
};

} // namespace

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::create(std::string name, std::size_t width) {
  return std::make_shared<ThreadPoolQueue>(std::move(name), width);
}

} // namespace qm::dispatch
