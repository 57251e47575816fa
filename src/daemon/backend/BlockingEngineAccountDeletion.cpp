// The account-deletion latch and its probe schedule.
#include "daemon/core/BlockingEngine.h"

#include "daemon/beacons/BeaconLog.h"

namespace qm {

bool BlockingEngine::accountDeletionLatched() const {
  return currentState.accountDeletedAt.has_value();
}

void BlockingEngine::armAccountDeletionProbe() {
  if (accountDeletionLatched() || !currentState.authToken) {
    return;
  }
  if (accountDeletionConsumer.isLatched()) {
    return;
  }
  const double now = clock->monotonicSeconds();
  if (accountDeletionConsumer.holdUntilMono) {
    if (now < *accountDeletionConsumer.holdUntilMono) {
      return;
    }
    accountDeletionConsumer.holdUntilMono.reset();
  }
  if (!accountDeletionConsumer.isArmed()) {
    accountDeletionConsumer.armedAtMono = now;
    accountDeletionConsumer.nextProbeMono = now;
    accountDeletionConsumer.probeCount = 0;
    // During start the first timer tick sends it.
    if (!inStartup) {
      dispatchAccountDeletionProbe();
    }
  }
}

void BlockingEngine::accountDeletionProbeTick() {
  const auto &consumer = accountDeletionConsumer;
  if (currentState.authToken && (accountDeletionLatched() || authTokenInvalid) &&
      (consumer.isArmed() || consumer.isLatched()) && !consumer.inFlight &&
      consumer.nextProbeMono && *consumer.nextProbeMono <= clock->monotonicSeconds()) {
    dispatchAccountDeletionProbe();
  }
}

// Sends nothing yet: the deletion-status request is not part of the backend
// client so far, so the schedule stays armed and due.
void BlockingEngine::dispatchAccountDeletionProbe() {}

void BlockingEngine::unlatchAccountDeletionLocked() {
  log("🔒 ACCOUNT RECOVERED (server-confirmed active + 200 sync) → clearing the deletion latch; "
      "enforcement resumes from this frame");
  log(BeaconLog::format("account_deletion", {{"disp", "recovered"}, {"action", "unlatch"}}));
  currentState.accountDeletedAt.reset();
  currentState.accountDeletedTokenFingerprint.reset();
  accountDeletionConsumer = AccountDeletionConsumer{};
  authTokenInvalid = false;
}

} // namespace qm
