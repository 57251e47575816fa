#pragma once

#include <chrono>
#include <functional>

namespace qm::dispatch {

// One thread that waits for far deadlines on behalf of queues whose threads
// would otherwise sit idle until then: a queue hands its next deadline over
// and lets its thread end, and the alarm calls it back when the deadline comes.
// The thread starts when the alarm is first used and is kept: it sleeps while
// nothing is booked, and it is there to retry the starts the machine refuses
// when threads run short. Safe from any thread; callbacks run on the alarm's thread, without its
// lock held, and must be short.
class DeadlineAlarm {
public:
  using Clock = std::chrono::steady_clock;

  // The alarm of this process; never destroyed.
  static DeadlineAlarm &shared();

  // Calls `ring` once `due` has come.
  void at(Clock::time_point due, std::function<void()> ring);

  struct State;

private:
  void startLocked();
  DeadlineAlarm();
  State *state_;
};

} // namespace qm::dispatch
