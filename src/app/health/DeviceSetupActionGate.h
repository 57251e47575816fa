#pragma once

#include "app/health/DeviceSetupAction.h"

#include <optional>

namespace qm {

// Refuses a set-up action while another runs, one just finished (a double
// click), or one the page should not offer now. Opening the filter settings
// runs beside anything and is never held.
struct DeviceSetupActionGate {
  enum class Decision { perform, ignoredUnavailable, ignoredInFlight, ignoredDuplicate };
  struct Finished {
    DeviceSetupAction action = DeviceSetupAction::installDaemon;
    double at = 0;
    bool operator==(const Finished &) const = default;
  };

  // A repeat of the action that finished within this many seconds is dropped.
  static constexpr double kDuplicateSeconds = 2.0;

  std::optional<DeviceSetupAction> inFlight;
  std::optional<Finished> lastFinished;

  // May mark the action in flight (app-clock seconds).
  Decision decide(DeviceSetupAction action, const DeviceSetupAvailability &available, double now);
  // The action in flight ended: a success (install or update done, activation
  // finished) arms the duplicate guard; anything else clears it.
  void finish(bool succeeded, double now);

  bool operator==(const DeviceSetupActionGate &) const = default;
};

} // namespace qm
