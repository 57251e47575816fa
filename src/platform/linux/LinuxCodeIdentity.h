#pragma once

// Stands in for code signing, which Linux does not have: a process has an
// identity when its program is a known install path of that identifier and
// only root can have put it there.

#include "platform/CodeIdentity.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

class LinuxCodeIdentity : public CodeIdentity {
public:
  struct Options {
    // Identifier -> the absolute paths its program is installed at.
    std::map<std::string, std::vector<std::string>> installPaths;
    // Where processes are listed; tests point it elsewhere.
    std::string procRoot = "/proc";
    // The owner the program and its folders must have; root outside tests.
    std::uint32_t expectedOwnerUid = 0;
  };

  // The system's own programs and the local resolver service that stands for
  // the platform's DNS responder.
  static std::map<std::string, std::vector<std::string>> defaultInstallPaths();

  LinuxCodeIdentity();
  explicit LinuxCodeIdentity(Options options);

  // The program must satisfy the requirement's identifier; a requirement that
  // names a team is met only by the system's own identifiers ("com.corvanta.").
  bool satisfies(int pid, std::string_view requirement) const override;
  std::optional<std::string> signingIdentifier(int pid) const override;
  bool runsAdministratorInstalledProgram(int pid) const override;

  // Whether only the expected owner can have written the file at `path`: a
  // regular file, not writable by group or others, in folders that are the
  // same all the way up to "/".
  bool isTrustedProgram(const std::string &path) const;

private:
  std::optional<std::string> programPath(int pid) const;

  Options options_;
};

} // namespace qm::platform
