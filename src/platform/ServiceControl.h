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

  // --- Removal: stopping and forgetting a service for good ---------------------------
  //
  // Each blocks the caller for at most about `timeoutSeconds` and gives the
  // manager's exit status (CommandResult's 124 for a time-out, 127 when the
  // manager could not be started).

  // One reading of a service for its removal. A stopped unit stays known to
  // the manager while its file exists, so "gone" means stopped or not found.
  struct JobReading {
    enum Kind { running, gone, unknown };
    Kind kind = unknown;
    // running: the program its main process runs; empty when unreadable.
    std::string program;
    // unknown: the manager's status (0 when it answered something unreadable).
    int status = 0;
    bool operator==(const JobReading &) const = default;
  };
  virtual JobReading readJob(const std::string &unit, double timeoutSeconds) = 0;
  // Stops the service and keeps it from starting again.
  virtual int bootOut(const std::string &unit, double timeoutSeconds) = 0;
  // Sends SIGKILL to every process of the service.
  virtual int killJob(const std::string &unit, double timeoutSeconds) = 0;
  // Makes the manager forget unit files removed since its last reading.
  virtual int forgetRemovedUnits(double timeoutSeconds) = 0;
  // Starts the unit at every boot from now on, without starting it now.
  virtual int enableAtBoot(const std::string &unit, double timeoutSeconds) = 0;
  // No longer starts the unit at boot; a run under way goes on.
  virtual int disableAtBoot(const std::string &unit, double timeoutSeconds) = 0;
};

} // namespace qm::platform
