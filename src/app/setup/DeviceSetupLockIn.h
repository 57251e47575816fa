#pragma once

#include "app/lock-in/LockInAppCoordinator.h"
#include "app/lock-in/LockInExtensionVersion.h"
#include "app/lock-in/LockInFilterSnapshot.h"
#include "app/lock-in/LockInReading.h"
#include "lock-in/LockInControl.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// What device setup asks of the lock-in streak: it hands over each reading,
// asks whether an off period counts now and whether a notice may offer the
// grace minute, and tells of its own filter swaps. The app's lock-in
// coordinator answers it in production.
class DeviceSetupLockIn {
public:
  using GraceAnswer = LockInAppCoordinator::GraceAnswer;

  virtual ~DeviceSetupLockIn() = default;

  virtual void recordReading(LockInControl control, LockInReadingState state, bool suppressed,
                             const std::optional<LockInFilterSnapshot> &filter,
                             std::optional<std::uint64_t> observedAtNs) = 0;
  virtual bool offCountsNow(LockInControl control) const = 0;
  virtual GraceAnswer graceApplies(LockInControl control,
                                   const std::optional<std::string> &tokenFingerprint) const = 0;
  // The fingerprint of the stored lock-in credential's token; none without one.
  virtual std::optional<std::string> storedTokenFingerprint() const = 0;
  virtual void
  noteFilterOperationRequested(const std::string &id,
                               const std::optional<LockInExtensionVersion> &target) = 0;
  virtual void noteFilterOperationStarted(const std::string &id) = 0;
  virtual void noteFilterOperationEnded(const std::string &id, bool endsAtReboot) = 0;
};

std::shared_ptr<DeviceSetupLockIn>
deviceSetupLockIn(std::shared_ptr<LockInAppCoordinator> coordinator);

} // namespace qm
