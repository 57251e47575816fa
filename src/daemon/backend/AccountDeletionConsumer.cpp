/*
 * Moves the probe schedule on after a result: a latched consumer waits for its next slow probe, an
 * armed one retries or disarms, and an idle one only ends its flight.
 */
#include "daemon/backend/AccountDeletionConsumer.h"

namespace qm {

void AccountDeletionConsumer::probeCompleted(const Outcome &outcome, double now) {
  inFlight = false;
  if (isLatched()) {
    nextProbeMono = now + slowProbeSeconds;
    return;
  }
  if (!isArmed()) {
    return;
  }
  if (std::holds_alternative<NotDeleted>(outcome)) {
    armedAtMono.reset();
    nextProbeMono.reset();
    holdUntilMono = now + holdSeconds;
  } else if (std::holds_alternative<NoAnswer>(outcome)) {
    // Armed at 100, a failure at 159 is due again at once, while one at 160 waits until 460.
    nextProbeMono = now - *armedAtMono < fastRetryWindowSeconds ? now : now + slowProbeSeconds;
  } else {
    armedAtMono.reset();
    nextProbeMono.reset();
  }
}

} // namespace qm
