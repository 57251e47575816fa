#include "app/shell/DeviceSetupNavigation.h"

namespace qm::DeviceSetupNavigation {

bool Throttle::accept(double uptimeSeconds) {
  if (lastAcceptedAt && uptimeSeconds >= *lastAcceptedAt &&
      uptimeSeconds - *lastAcceptedAt < kSpacingSeconds) {
    return false;
  }
  lastAcceptedAt = uptimeSeconds;
  return true;
}

} // namespace qm::DeviceSetupNavigation
