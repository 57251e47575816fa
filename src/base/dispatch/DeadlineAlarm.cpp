#include "base/dispatch/DeadlineAlarm.h"

#include "base/dispatch/ThreadName.h"
#include "base/dispatch/ThreadStart.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::dispatch {

namespace {

struct Booking {
  DeadlineAlarm::Clock::time_point due;
  std::uint64_t seq = 0;
  std::function<void()> ring;
};

// Orders the heap so its front is the earliest booking, first-booked on ties.
bool laterThan(const Booking &a, const Booking &b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

} // namespace

struct DeadlineAlarm::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Booking> bookings;
  std::uint64_t nextSeq = 0;
  bool running = false;
  StartEpisode episode{"the deadline alarm's thread"};

  void run() {
    detail::nameCurrentThread("deadline-alarm");
    std::unique_lock lock(mutex);
    for (;;) {
      std::vector<std::function<void()>> rung;
      const auto now = Clock::now();
      while (!bookings.empty() && bookings.front().due <= now) {
        std::pop_heap(bookings.begin(), bookings.end(), laterThan);
        rung.push_back(std::move(bookings.back().ring));
        bookings.pop_back();
      }
      if (!rung.empty()) {
        lock.unlock();
        for (auto &ring : rung) {
          ring();
        }
        rung.clear();
        lock.lock();
        continue;
      }
      if (bookings.empty()) {
        cv.wait(lock, [this] { return !bookings.empty(); });
        continue;
      }
      // By value: a booking made meanwhile may move the heap's storage.
      const auto due = bookings.front().due;
      cv.wait_until(lock, due);
    }
  }
};

DeadlineAlarm &DeadlineAlarm::shared() {
  // Never destroyed: queues that outlive static destruction may still book.
  static auto *alarm = new DeadlineAlarm();
  return *alarm;
}

DeadlineAlarm::DeadlineAlarm() : state_(new State) {
  std::lock_guard lock(state_->mutex);
  startLocked();
}

void DeadlineAlarm::startLocked() {
  // Refused, it is tried again at the next booking (queues book their
  // retries here, so one comes with their next work).
  int error = 0;
  auto thread = threads::start([state = state_] { state->run(); }, &error);
  if (!thread) {
    state_->episode.refused(error);
    return;
  }
  state_->episode.started();
  state_->running = true;
  // Never joined: the alarm lives as long as the process.
  thread->detach();
}

void DeadlineAlarm::at(Clock::time_point due, std::function<void()> ring) {
  {
    std::lock_guard lock(state_->mutex);
    state_->bookings.push_back(Booking{due, state_->nextSeq++, std::move(ring)});
    std::push_heap(state_->bookings.begin(), state_->bookings.end(), laterThan);
    if (!state_->running) {
      startLocked();
      return;
    }
  }
  state_->cv.notify_one();
}

} // namespace qm::dispatch
