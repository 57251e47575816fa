/*
 * Connects device setup to the lock-in coordinator through the narrow DeviceSetupLockIn interface.
 * Calls pass straight through with their arguments and results unchanged, except the token
 * fingerprint, which is derived here from the vault's stored account.
 */
#include "app/setup/DeviceSetupLockIn.h"

#include "lock-in/LockInAccount.h"

namespace qm {
namespace {

// Keeps no state of its own beyond a shared hold on the coordinator, which therefore lives at
// least as long as this adapter.
class CoordinatorLockIn : public DeviceSetupLockIn {
public:
  explicit CoordinatorLockIn(std::shared_ptr<LockInAppCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  void recordReading(LockInControl control, LockInReadingState state, bool suppressed,
                     const std::optional<LockInFilterSnapshot> &filter,
                     std::optional<std::uint64_t> observedAtNs) override {
    coordinator_->recordReading(control, state, suppressed, filter, observedAtNs);
  }
  bool offCountsNow(LockInControl control) const override {
    return coordinator_->offCountsNow(control);
  }
  GraceAnswer graceApplies(LockInControl control,
                           const std::optional<std::string> &tokenFingerprint) const override {
    return coordinator_->graceApplies(control, tokenFingerprint);
  }
  // Hands out a fingerprint so that callers can tell tokens apart without holding the token
  // itself; an empty vault gives none.
  std::optional<std::string> storedTokenFingerprint() const override {
    const auto &stored = coordinator_->vault().stored();
    if (!stored) {
      return std::nullopt;
    }
    return LockInAccount::fingerprint(stored->token);
  }
  void noteFilterOperationRequested(const std::string &id,
                                    const std::optional<LockInExtensionVersion> &target) override {
    coordinator_->noteFilterOperationRequested(id, target);
  }
  void noteFilterOperationStarted(const std::string &id) override {
    coordinator_->noteFilterOperationStarted(id);
  }
  void noteFilterOperationEnded(const std::string &id, bool endsAtReboot) override {
    coordinator_->noteFilterOperationEnded(id, endsAtReboot);
  }

private:
  std::shared_ptr<LockInAppCoordinator> coordinator_;
};

} // namespace

// The adapter class is local to this file, so callers depend on the interface alone.
std::shared_ptr<DeviceSetupLockIn>
deviceSetupLockIn(std::shared_ptr<LockInAppCoordinator> coordinator) {
  return std::make_shared<CoordinatorLockIn>(std::move(coordinator));
}

} // namespace qm
