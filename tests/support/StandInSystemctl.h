#pragma once

// A stand-in systemctl for sandboxed tests of the programs that install or
// remove services: bound over /usr/bin/systemctl inside the sandbox, it
// records every call and knows a unit while its file is in the unit folder.

#include "support/CommandRun.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm::testing {

inline constexpr const char *kSystemctlCallsFile = "/run/systemctl.calls";

inline constexpr const char *kStandInSystemctl = R"(#!/bin/sh
echo "$*" >> /run/systemctl.calls
if [ "$1" = show ]; then
  if [ -e "/etc/systemd/system/$4" ]; then
    printf 'LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n'
  else
    printf 'LoadState=not-found\nActiveState=inactive\nUnitFileState=\n'
  fi
fi
exit 0
)";

// Inside the sandbox only. True when the stand-in answers for systemctl.
inline bool bindStandInSystemctl() {
  const std::string path = "/run/qm-systemctl";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << kStandInSystemctl;
  ::chmod(path.c_str(), 0755);
  std::filesystem::remove(kSystemctlCallsFile);
  return runCommand({"mount", "--bind", path, "/usr/bin/systemctl"}).exitStatus == 0;
}

inline std::vector<std::string> systemctlCalls() {
  std::vector<std::string> lines;
  std::ifstream in(kSystemctlCallsFile);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

} // namespace qm::testing
