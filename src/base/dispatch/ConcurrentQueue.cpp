#include "base/dispatch/ConcurrentQueue.h"

#include "base/dispatch/DeadlineAlarm.h"
#include "base/dispatch/Delay.h"
#include "base/dispatch/ReadyTasks.h"
#include "base/dispatch/ThreadName.h"
#include "base/dispatch/ThreadStart.h"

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
// object when the last reference to the queue drops inside a task. The first
// `kept` workers start with the pool and never end for want of work.
//
// A refused start loses nothing: the work stays queued for the workers there
// are, and the alarm tries the start again (backing off) until one succeeds.
struct PoolCore : std::enable_shared_from_this<PoolCore> {
  PoolCore(std::string poolName, std::size_t poolWidth, std::chrono::nanoseconds idle,
           std::size_t keep)
      : name(std::move(poolName)), width(std::max<std::size_t>(poolWidth, 1)), idleLimit(idle),
        kept(std::min(keep, width)), episode("a thread for pool " + name) {}

  const std::string name;
  const std::size_t width;
  const std::chrono::nanoseconds idleLimit;
  const std::size_t kept;
  StartEpisode episode;
  bool retryBooked = false;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> ready;
  std::map<std::thread::id, std::thread> threads;
  std::size_t idle = 0;
  // Started and not yet at their first look for work: each will take one.
  std::size_t fresh = 0;
  bool stopping = false;

  void run() {
    detail::nameCurrentThread(name);
    std::unique_lock lock(mutex);
    --fresh;
    for (;;) {
      if (!ready.empty()) {
        runFirstUnlocked(ready, lock);
        continue;
      }
      if (stopping) {
        return;
      }
      ++idle;
      const auto due = [this] { return !ready.empty() || stopping; };
      bool woken = true;
      if (threads.size() <= kept) {
        cv.wait(lock, due);
      } else {
        woken = cv.wait_for(lock, idleLimit, due);
      }
      --idle;
      // Others may have ended meanwhile: the pool keeps its kept workers.
      if (!woken && threads.size() > kept) {
        retire();
        return;
      }
    }
  }

  bool needsWorkerLocked() const {
    return !stopping && threads.size() < width &&
           (ready.size() > idle + fresh || threads.size() < kept);
  }

  // Starts workers while work outnumbers idle ones (or the pool is short of
  // its kept ones); true when one started.
  bool startWorkersLocked() {
    bool any = false;
    while (needsWorkerLocked()) {
      int error = 0;
      auto thread = threads::start([self = shared_from_this()] { self->run(); }, &error);
      if (!thread) {
        retryLocked(episode.refused(error));
        break;
      }
      episode.started();
      const auto id = thread->get_id();
      threads.emplace(id, std::move(*thread));
      ++fresh;
      any = true;
    }
    return any;
  }

  void retryLocked(std::chrono::milliseconds wait) {
    if (retryBooked) {
      return;
    }
    retryBooked = true;
    DeadlineAlarm::shared().at(DeadlineAlarm::Clock::now() + wait, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        std::lock_guard lock(self->mutex);
        self->retryBooked = false;
        self->startWorkersLocked();
      }
    });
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
  ThreadPoolQueue(std::string name, std::size_t width, double idleSeconds, std::size_t kept)
      : core_(std::make_shared<PoolCore>(
            std::move(name), width, std::chrono::nanoseconds(detail::delayNs(idleSeconds)), kept)) {
    std::lock_guard lock(core_->mutex);
    core_->startWorkersLocked();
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
      started = core_->startWorkersLocked();
    }
    if (!started) {
      core_->cv.notify_one();
    }
  }

  bool tryAsync(Task &task) override {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->stopping) {
        return false;
      }
      const bool freeWorker = core_->idle + core_->fresh > core_->ready.size();
      if (!freeWorker) {
        // Started here, so a refusal leaves nothing queued for later.
        if (core_->threads.size() >= core_->width) {
          return false;
        }
        int error = 0;
        auto thread = threads::start([self = core_] { self->run(); }, &error);
        if (!thread) {
          (void)core_->episode.refused(error);
          return false;
        }
        core_->episode.started();
        const auto id = thread->get_id();
        core_->threads.emplace(id, std::move(*thread));
        ++core_->fresh;
      }
      core_->ready.push_back(std::move(task));
    }
    core_->cv.notify_one();
    return true;
  }

private:
  std::shared_ptr<PoolCore> core_;
};

} // namespace

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::create(std::string name, std::size_t width,
                                                         double idleSeconds) {
  return std::make_shared<ThreadPoolQueue>(std::move(name), width, idleSeconds, 0);
}

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::createKeeping(std::string name, std::size_t width,
                                                                std::size_t kept) {
  // The alarm retries refused starts: it starts now, while threads are there.
  DeadlineAlarm::shared();
  return std::make_shared<ThreadPoolQueue>(std::move(name), width, kDefaultIdleSeconds, kept);
}

} // namespace qm::dispatch
