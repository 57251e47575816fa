#pragma once

#include <string>
#include <variant>

namespace qm::platform {

// The system's service manager, as far as the app reads it: the state of one
// installed service. Every reading is bounded by a deadline.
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
};

} // namespace qm::platform
