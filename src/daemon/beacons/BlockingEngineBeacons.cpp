// The outage beacons' side of the engine.
#include "daemon/core/BlockingEngine.h"

namespace qm {

// Does nothing yet: no witness record is written before outage release lands.
void BlockingEngine::beaconV2StartupHygiene() {}

// Does nothing yet: no release can engage without beacon polling, so
// beaconReleaseActive stays false.
void BlockingEngine::reconcileBeaconRelease() {}

// Arms nothing yet: beacon verdicts are not fetched so far.
void BlockingEngine::startBeaconPollingIfNeeded() {}

// Records nothing yet: the witness record comes with outage release.
void BlockingEngine::beaconArmK2IfNeeded() {}

// Records nothing yet: the witness record comes with outage release.
void BlockingEngine::beaconClearK2OnSuccess() {}

void BlockingEngine::onBeaconBackendSyncSucceeded() {
  if (beaconPollTimer) {
    beaconPollTimer->cancel();
    beaconPollTimer.reset();
  }
  beaconPollInFlight = false;
  beaconPhaseV2 = BeaconLeaseV2::PhaseV2::idle();
  beaconV2ReceiptDeadlineMono.reset();
  beaconV2ReceiptDeadlineWall.reset();
}

} // namespace qm
