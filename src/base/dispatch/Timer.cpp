#include "base/dispatch/Timer.h"

#include <atomic>

namespace qm::dispatch {

namespace {
// A repeating timer with no interval would fire without end (and never let
// virtual time move on), so intervals have a floor.
constexpr double minRepeatSeconds = 0.001;
} // namespace

struct Timer::State {
  std::shared_ptr<SerialQueue> queue;
  double interval = 0;
  bool repeats = false;
  Task handler;
  std::atomic<bool> cancelled{false};

  // Scheduled work holds the state weakly, so a destroyed timer leaves only
  // an empty item behind on its queue.
  static void schedule(const std::shared_ptr<State> &state) {
    std::weak_ptr<State> weak = state;
    state->queue->asyncAfter(state->interval, [weak] { fire(weak.lock()); });
  }

  static void fire(const std::shared_ptr<State> &state) {
    if (!state || state->cancelled.load()) {
      return;
    }
    // The next firing is booked before the handler runs so that the handler's
    // own run time does not stretch the cadence.
    if (state->repeats) {
      schedule(state);
    }
    state->handler();
  }
};

std::unique_ptr<Timer> Timer::repeating(std::shared_ptr<SerialQueue> queue, double intervalSeconds,
                                        Task handler) {
  auto state = std::make_shared<State>();
  state->queue = std::move(queue);
  state->interval = intervalSeconds > minRepeatSeconds ? intervalSeconds : minRepeatSeconds;
  state->repeats = true;
  state->handler = std::move(handler);
  State::schedule(state);
  return std::unique_ptr<Timer>(new Timer(std::move(state)));
}

std::unique_ptr<Timer> Timer::oneShot(std::shared_ptr<SerialQueue> queue, double delaySeconds,
                                      Task handler) {
  auto state = std::make_shared<State>();
  state->queue = std::move(queue);
  state->interval = delaySeconds;
  state->handler = std::move(handler);
  State::schedule(state);
  return std::unique_ptr<Timer>(new Timer(std::move(state)));
}

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Timer::~Timer() { cancel(); }

void Timer::cancel() { state_->cancelled.store(true); }

bool Timer::isCancelled() const { return state_->cancelled.load(); }

} // namespace qm::dispatch
