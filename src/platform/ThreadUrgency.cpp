#include "platform/ThreadUrgency.h"

#include <sched.h>

namespace qm::platform {

bool setCurrentThreadUrgency(ThreadUrgency urgency) {
  sched_param parameters{};
  int policy = SCHED_OTHER;
  if (urgency == ThreadUrgency::latencyCritical) {
    policy = SCHED_FIFO;
    parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
  } else if (urgency == ThreadUrgency::enforcing) {
    // A child or a helper thread started from here must not inherit a class
    // no ordinary thread can get ahead of.
    policy = SCHED_RR | SCHED_RESET_ON_FORK;
    parameters.sched_priority = sched_get_priority_min(SCHED_RR);
  }
  // Process id 0 is the calling thread on this system.
  return ::sched_setscheduler(0, policy, &parameters) == 0;
}

} // namespace qm::platform
