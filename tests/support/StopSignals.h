#pragma once

// How the stand-in servers end: SIGINT or SIGTERM, taken by the main thread
// alone, so that it can stop the servers in order.

#include <csignal>
#include <pthread.h>

namespace qm::testing {

// Blocks the stop signals in the calling thread. Called before any other
// thread starts, so that they inherit the mask and only awaitStopSignal()
// takes the signals.
class StopSignals {
public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  // Returns once either stop signal has come.
  void await() const {
    int received = 0;
    sigwait(&signals_, &received);
  }

private:
  sigset_t signals_{};
};

} // namespace qm::testing
