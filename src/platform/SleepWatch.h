#pragma once

#include <functional>

namespace qm::platform {

// The machine's sleep and wake, and whether the user's screens sleep (on a
// Linux desktop: the session is locked). Handlers run on the thread that
// owns the watch's main loop, in the order the events happened.
class SleepWatch {
public:
  virtual ~SleepWatch() = default;

  struct Handlers {
    // true: the machine is about to sleep; false: it woke.
    std::function<void(bool asleep)> systemSleep;
    // The screens' state: reported once as soon as it is known, then on
    // every change.
    std::function<void(bool asleep)> screensSleep;
  };

  // Starts watching; returns at once. Call once.
  virtual void start(Handlers handlers) = 0;
};

} // namespace qm::platform
