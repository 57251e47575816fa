#pragma once

#include "platform/CommandRunner.h"
#include "platform/ServiceControl.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::platform {

// The service manager through `systemctl`, run by a CommandRunner that kills
// it at the deadline.
class SystemdServiceControl : public ServiceControl {
public:
  explicit SystemdServiceControl(CommandRunner &runner,
                                 std::string systemctlPath = "/usr/bin/systemctl");

  ShowResult show(const std::string &unit, double timeoutSeconds) override;

  // ---- Install verbs ----
  std::optional<Failure> reloadUnitFiles(double timeoutSeconds) override;
  std::optional<Failure> enableNow(const std::string &unit, double timeoutSeconds) override;
  std::optional<Failure> disableNow(const std::string &unit, double timeoutSeconds) override;

  // --- Removal verbs: show, disable --now, kill, daemon-reload, enable, disable -----
  JobReading readJob(const std::string &unit, double timeoutSeconds) override;
  int bootOut(const std::string &unit, double timeoutSeconds) override;
  int killJob(const std::string &unit, double timeoutSeconds) override;
  int forgetRemovedUnits(double timeoutSeconds) override;
  int enableAtBoot(const std::string &unit, double timeoutSeconds) override;
  int disableAtBoot(const std::string &unit, double timeoutSeconds) override;
  // A removal reading from the output of a successful `systemctl show` of
  // LoadState, ActiveState and ExecStart.
  static JobReading parseJob(std::string_view output);

  // The three states from `systemctl show` output, in any order, other lines
  // without "=" skipped; nullopt when one is missing, repeated or not a word
  // of lower-case letters and hyphens (the unit-file state alone may be
  // empty, as for a unit not found), or another property is present.
  static std::optional<UnitState> parseShow(std::string_view output);
  // Unit names this class passes to systemctl: a plain name ending in
  // ".service", of letters, digits and ":-_.@", not starting with "-".
  static bool isUnitName(std::string_view unit);

private:
  // execSystemctl's output when it exits with 0, else why not.
  std::variant<std::string, Failure> runSystemctl(std::vector<std::string> arguments,
                                                  double timeoutSeconds);

  // Every systemctl run goes through here: argv only, killed at the deadline.
  CommandResult execSystemctl(std::vector<std::string> arguments, double timeoutSeconds);

  CommandRunner &runner_;
  std::string systemctlPath_;
};

} // namespace qm::platform
