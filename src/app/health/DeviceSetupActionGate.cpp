/*
 * Admits one set-up action at a time: decide() marks it in flight, and until finish() is called
 * everything but opening the settings is refused.
 */
#include "app/health/DeviceSetupActionGate.h"

namespace qm {

DeviceSetupActionGate::Decision
DeviceSetupActionGate::decide(DeviceSetupAction action, const DeviceSetupAvailability &available,
                              double now) {
  const bool opensSettings = action == DeviceSetupAction::openFilterSettings;
  if (!opensSettings && inFlight) {
    return Decision::ignoredInFlight;
  }
  // After a finish at 10, a repeat at 11.9 is dropped and one at 12.0 passes.
  if (lastFinished && lastFinished->action == action &&
      now - lastFinished->at < kDuplicateSeconds) {
    return Decision::ignoredDuplicate;
  }
  if (!available.allows(action)) {
    return Decision::ignoredUnavailable;
  }
  if (!opensSettings) {
    inFlight = action;
  }
  return Decision::perform;
}

void DeviceSetupActionGate::finish(bool succeeded, double now) {
  if (!inFlight) {
    return;
  }
  if (succeeded) {
    lastFinished = Finished{*inFlight, now};
  } else {
    // A failed action may be retried at once.
    lastFinished.reset();
  }
  inFlight.reset();
}

} // namespace qm
