/*
 * Tests whether the engine queue still runs work: callers share one posted block and each waits on
 * its own semaphore, reporting false when the time-out passes first.
 */
#include "daemon/core/BlockingEngine.h"

#include "base/dispatch/Semaphore.h"

namespace qm {

bool BlockingEngine::livenessProbe(double timeoutSeconds) {
  auto waiter = std::make_shared<dispatch::Semaphore>();
  bool first = false;
  {
    std::lock_guard lock(livenessLock);
    livenessWaiters.push_back(waiter);
    first = !livenessProbeInFlight;
    livenessProbeInFlight = true;
  }
  if (first) {
    // Posted, not run synchronously: a stuck queue must not hold this thread
    // past its time-out.
    queue->async([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) {
        return;
      }
      std::vector<std::shared_ptr<dispatch::Semaphore>> waiters;
      {
        std::lock_guard lock(self->livenessLock);
        ++self->livenessQueueSyncRuns;
        self->livenessProbeInFlight = false;
        // Flag and list change under one lock, so a later probe posts a new block instead of
        // joining one that has already collected its waiters.
        waiters.swap(self->livenessWaiters);
      }
      for (const auto &waiting : waiters) {
        waiting->signal();
      }
    });
  }
  return waiter->waitFor(timeoutSeconds);
}

} // namespace qm
