#include "app/device-setup/DaemonCredentialRecovery.h"

#include "app/device-setup/BlockingStatus.h"

#include <algorithm>

namespace qm {

void DaemonCredentialRecovery::reset() {
  nextSignalAt.reset();
  interval = kFirstInterval;
}

bool DaemonCredentialRecovery::shouldSignal(const BlockingStatus &status, double now) {
  if (status.daemonBootId) {
    if (lastBootId && *lastBootId != *status.daemonBootId) {
      reset();
    }
    lastBootId = status.daemonBootId;
  }
  // Only an explicit "no token" of a live account counts as lost credentials.
  if (status.hasDeviceToken.value_or(true) || status.accountDeletedAt) {
    reset();
    return false;
  }
  if (nextSignalAt && now < *nextSignalAt) {
    return false;
  }
  nextSignalAt = now + interval;
  interval = std::min(interval * 2, kMaxInterval);
  return true;
}

} // namespace qm
