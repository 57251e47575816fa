#include "base/dispatch/DeadlineAlarm.h"

#include "base/dispatch/ThreadName.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::dispatch {

namespace {

constexpr std::chrono::seconds alarmIdleLimit{5};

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
        if (!cv.wait_for(lock, alarmIdleLimit, [this] { return !bookings.empty(); })) {
          // Nothing joins this thread: it lets itself go, as queue threads do.
          running = false;
          return;
        }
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

DeadlineAlarm::DeadlineAlarm() : state_(new State) {}

void DeadlineAlarm::at(Clock::time_point due, std::function<void()> ring) {
  {
    std::lock_guard lock(state_->mutex);
    state_->bookings.push_back(Booking{due, state_->nextSeq++, std::move(ring)});
    std::push_heap(state_->bookings.begin(), state_->bookings.end(), laterThan);
    if (!state_->running) {
      state_->running = true;
      std::thread([state = state_] { state->run(); }).detach();
      return;
    }
  }
  state_->cv.notify_one();
}

} // namespace qm::dispatch
