#pragma once

#include <optional>
#include <string>
#include <variant>

namespace qm::platform {

// The system's service manager: the state of one installed service, and the
// verbs that put services in place. Every call is bounded by a deadline.
class ServiceControl {
public:
  // The manager's own words for one unit ("loaded", "enabled", "active"...).
  struct UnitState {
    std::string loadState;
    std::string unitFileState;
    std::string activeState;
    bool operator==(const UnitState &) const = default;
  };
  // The state could not be read (no manager, a time-out, an unreadable
  // answer). Never to be taken for "not installed".
  struct Failure {
    std::string reason;
    bool operator==(const Failure &) const = default;
  };
  using ShowResult = std::variant<UnitState, Failure>;

  virtual ~ServiceControl() = default;

  // Blocks the caller for at most about `timeoutSeconds`.
  virtual ShowResult show(const std::string &unit, double timeoutSeconds) = 0;

  // ---- Install verbs (the privileged installer's side) ----
  // Each answers nullopt when the manager did it, else why not; each blocks
  // for at most about `timeoutSeconds`.

  // Makes the manager read unit files written or removed since.
  virtual std::optional<Failure> reloadUnitFiles(double timeoutSeconds) = 0;
  // Enables the unit at boot and starts it now.
  virtual std::optional<Failure> enableNow(const std::string &unit, double timeoutSeconds) = 0;
  // Stops the unit now and no longer starts it at boot.
  virtual std::optional<Failure> disableNow(const std::string &unit, double timeoutSeconds) = 0;
};

} // namespace qm::platform
