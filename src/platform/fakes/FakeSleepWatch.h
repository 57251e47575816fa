/*
 * Keeps the handlers given to start() and calls them when a test announces a sleep (true) or a
 * wake (false); an announcement whose handler is not set does nothing.
 */
#pragma once

#include "platform/SleepWatch.h"

#include <utility>

namespace qm::platform {

// Sleep and wake told by the test.
class FakeSleepWatch : public SleepWatch {
public:
  void start(Handlers handlers) override {
    ++starts;
    handlers_ = std::move(handlers);
  }

  void systemSleep(bool asleep) {
    if (handlers_.systemSleep) {
      handlers_.systemSleep(asleep);
    }
  }
  void screensSleep(bool asleep) {
    if (handlers_.screensSleep) {
      handlers_.screensSleep(asleep);
    }
  }

  int starts = 0;

private:
  Handlers handlers_;
};

} // namespace qm::platform
