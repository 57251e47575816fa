#include "base/dispatch/SerialQueue.h"

#include "base/dispatch/CurrentQueue.h"
#include "base/dispatch/DeadlineAlarm.h"
#include "base/dispatch/Delay.h"
#include "base/dispatch/ReadyTasks.h"
#include "base/dispatch/Semaphore.h"
#include "base/dispatch/ThreadName.h"
#include "base/dispatch/ThreadStart.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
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
// The thread runs only while the queue has work: after `idleLimit` with no
// work due within the idle limit it ends, and the next work starts a new one.
// Work delayed beyond that is left to the process's one deadline alarm, which
// starts a thread when it comes due, so a queue that only waits for a far
// timer holds no thread meanwhile. A kept queue's thread starts with the
// queue and waits for as long as the queue lives.
//
// A refused start loses nothing: the work stays queued, and the alarm tries
// the start again (backing off) until one succeeds or more work comes.
struct Core;

// The process's one reserve thread: a queue of its own kept from the first
// queue that may lean on it.
std::shared_ptr<SerialQueue> &reserveQueue() {
  static auto *reserve = new std::shared_ptr<SerialQueue>(SerialQueue::createKept("reserve"));
  return *reserve;
}

struct Core : std::enable_shared_from_this<Core> {
  Core(std::string queueName, std::chrono::nanoseconds idle, bool keepThread, bool reserve,
       bool reserveOnly = false)
      : name(std::move(queueName)), idleLimit(idle), keep(keepThread),
        useReserve(reserve || reserveOnly), onReserveOnly(reserveOnly),
        episode("a thread for queue " + name) {}

  const std::string name;
  const std::uint64_t id = detail::newQueueId();
  const std::chrono::nanoseconds idleLimit;
  const bool keep;
  // While the machine refuses this queue a thread, its work runs on the
  // reserve thread, in order and one item at a time as ever.
  const bool useReserve;
  // Its work always runs on the reserve thread.
  const bool onReserveOnly;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> ready;
  std::vector<Delayed> delayed;
  std::uint64_t nextSeq = 0;
  bool stopping = false;
  bool running = false;
  std::thread thread;
  // The deadline of the alarm booked last and not yet rung: a thread that
  // hands the same deadline over again books nothing more.
  std::optional<Clock::time_point> alarmBooked;
  StartEpisode episode;
  bool retryBooked = false;

  bool wanted() const { return keep || !ready.empty() || !delayed.empty(); }

  // Called with the lock held, after posting work.
  void wakeLocked(const std::shared_ptr<Core> &self) {
    if (running || stopping) {
      return;
    }
    if (onReserveOnly) {
      running = true;
      reserveQueue()->async([self] { self->drainOnReserve(); });
      return;
    }
    int error = 0;
    auto started = threads::start([self] { self->run(); }, &error);
    if (!started) {
      const auto wait = episode.refused(error);
      if (useReserve) {
        // `running` keeps any other start away until the reserve is done.
        running = true;
        reserveQueue()->async([self] { self->drainOnReserve(); });
        return;
      }
      retryLocked(wait);
      return;
    }
    episode.started();
    running = true;
    thread = std::move(*started);
  }

  void retryLocked(std::chrono::milliseconds wait) {
    if (retryBooked) {
      return;
    }
    retryBooked = true;
    DeadlineAlarm::shared().at(Clock::now() + wait, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        std::lock_guard lock(self->mutex);
        self->retryBooked = false;
        if (self->wanted()) {
          self->wakeLocked(self);
        }
      }
    });
  }

  // Moves the delayed work now due to the end of the ready work, earliest first.
  void takeDueLocked() {
    const auto now = Clock::now();
    while (!delayed.empty() && delayed.front().due <= now) {
      std::pop_heap(delayed.begin(), delayed.end(), laterThan);
      ready.push_back(std::move(delayed.back().task));
      delayed.pop_back();
    }
  }

  void run() {
    detail::nameCurrentThread(name);
    detail::CurrentQueueScope scope(id);
    std::unique_lock lock(mutex);
    for (;;) {
      takeDueLocked();
      if (!ready.empty()) {
        runFirstUnlocked(ready, lock);
        continue;
      }
      if (stopping) {
        break;
      }
      if (delayed.empty() && keep) {
        cv.wait(lock, [this] { return !ready.empty() || !delayed.empty() || stopping; });
      } else if (delayed.empty()) {
        const bool woken = cv.wait_for(
            lock, idleLimit, [this] { return !ready.empty() || !delayed.empty() || stopping; });
        if (!woken) {
          // A thread that ends for want of work lets itself go: nothing
          // would join it before the next start, and a queue that lives as
          // long as the process would hold it unjoined to the end.
          running = false;
          thread.detach();
          return;
        }
      } else {
        // By value: the wait reads the deadline again after waking, when
        // work posted meanwhile may have moved the heap's storage.
        const auto due = delayed.front().due;
        if (keep || due - Clock::now() <= idleLimit) {
          cv.wait_until(lock, due);
        } else if (!cv.wait_for(lock, idleLimit,
                                [this, due] {
                                  return !ready.empty() || stopping || delayed.front().due != due;
                                }) &&
                   due - Clock::now() > idleLimit) {
          handOverToAlarmLocked(due);
          return;
        }
      }
    }
    // Delayed work not yet due when the queue went away is dropped; its
    // captures are released outside the lock.
    auto dropped = std::move(delayed);
    delayed.clear();
    lock.unlock();
  }

  // Runs on the reserve thread what is due, then lets the queue go: its next
  // work starts a thread of its own again, or comes back here.
  void drainOnReserve() {
    detail::CurrentQueueScope scope(id);
    std::unique_lock lock(mutex);
    for (;;) {
      takeDueLocked();
      if (ready.empty()) {
        break;
      }
      runFirstUnlocked(ready, lock);
    }
    running = false;
    if (stopping || delayed.empty()) {
      auto dropped = std::move(delayed);
      delayed.clear();
      lock.unlock();
      return;
    }
    bookAlarmLocked(delayed.front().due);
  }

  // Ends the thread; the alarm starts another one at `due` unless work
  // started one before.
  void handOverToAlarmLocked(Clock::time_point due) {
    running = false;
    thread.detach();
    bookAlarmLocked(due);
  }

  void bookAlarmLocked(Clock::time_point due) {
    if (alarmBooked == due) {
      return;
    }
    alarmBooked = due;
    DeadlineAlarm::shared().at(due, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        std::lock_guard lock(self->mutex);
        self->alarmBooked.reset();
        if (!self->delayed.empty()) {
          self->wakeLocked(self);
        }
      }
    });
  }
};

void joinOrDetach(std::thread &thread) {
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    // The last reference dropped inside this queue's own work: the thread
    // holds the shared state and ends by itself once it has drained.
    thread.detach();
  } else {
    thread.join();
  }
}

class ThreadSerialQueue final : public SerialQueue {
public:
  ThreadSerialQueue(std::string name, double idleSeconds, bool keep, bool useReserve = false,
                    bool onReserveOnly = false)
      : core_(std::make_shared<Core>(std::move(name),
                                     std::chrono::nanoseconds(detail::delayNs(idleSeconds)), keep,
                                     useReserve, onReserveOnly)) {
    if (keep) {
      std::lock_guard lock(core_->mutex);
      core_->wakeLocked(core_);
    }
  }

  // Work already queued is finished; delayed work not yet due is dropped.
  ~ThreadSerialQueue() override {
    std::thread thread;
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
      thread = std::move(core_->thread);
    }
    core_->cv.notify_all();
    joinOrDetach(thread);
  }

  const std::string &name() const override { return core_->name; }

  void async(Task task) override {
    {
      std::lock_guard lock(core_->mutex);
      core_->ready.push_back(std::move(task));
      core_->wakeLocked(core_);
    }
    core_->cv.notify_one();
  }

  void asyncAfter(double delaySeconds, Task task) override {
    const auto due = detail::deadlineAfter(delaySeconds);
    {
      std::lock_guard lock(core_->mutex);
      core_->delayed.push_back(Delayed{due, core_->nextSeq++, std::move(task)});
      std::push_heap(core_->delayed.begin(), core_->delayed.end(), laterThan);
      core_->wakeLocked(core_);
    }
    core_->cv.notify_one();
  }

  bool isCurrent() const override { return detail::currentQueueId() == core_->id; }

private:
  std::shared_ptr<Core> core_;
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

std::shared_ptr<SerialQueue> SerialQueue::create(std::string name, double idleSeconds) {
  return std::make_shared<ThreadSerialQueue>(std::move(name), idleSeconds, false);
}

std::shared_ptr<SerialQueue> SerialQueue::createWithReserve(std::string name) {
  // The alarm and the reserve start now, while threads are there.
  DeadlineAlarm::shared();
  reserveQueue();
  return std::make_shared<ThreadSerialQueue>(std::move(name), kDefaultIdleSeconds, false, true);
}

std::shared_ptr<SerialQueue> SerialQueue::createOnReserve(std::string name) {
  DeadlineAlarm::shared();
  reserveQueue();
  return std::make_shared<ThreadSerialQueue>(std::move(name), kDefaultIdleSeconds, false, true,
                                             true);
}

std::shared_ptr<SerialQueue> SerialQueue::createKept(std::string name) {
  // The alarm retries refused starts: it starts now, while threads are there.
  DeadlineAlarm::shared();
  return std::make_shared<ThreadSerialQueue>(std::move(name), kDefaultIdleSeconds, true);
}

} // namespace qm::dispatch
