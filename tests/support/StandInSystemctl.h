#pragma once

// A stand-in systemctl for sandboxed tests of the programs that install or
// remove services: bound over /usr/bin/systemctl inside the sandbox, it
// records every call and knows a unit while its file is in the unit folder.
// It runs no program: in the place of the daemon or the filter it starts a
// process that only holds that program's instance lock, as the program
// would while it runs, and names it as the unit's main process.

#include "support/CommandRun.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm::testing {

inline constexpr const char *kSystemctlCallsFile = "/run/systemctl.calls";

inline constexpr const char *kStandInSystemctl = R"sh(#!/bin/sh
echo "$*" >> /run/systemctl.calls
lock_of() {
  case "$1" in
  com.corvanta.daemon.service) echo /var/run/com.corvanta.daemon.lock ;;
  com.corvanta.QuillmarchMac.Sievelark.service) echo /var/run/com.corvanta.QuillmarchMac.Sievelark.lock ;;
  esac
}
stop() {
  [ -s "/run/systemctl.$1.pid" ] && kill "$(cat "/run/systemctl.$1.pid")" 2>/dev/null
  rm -f "/run/systemctl.$1.pid"
}
case "$1 $2" in
"enable --now")
  stop "$4"
  lock=$(lock_of "$4")
  if [ -n "$lock" ]; then
    flock -o "$lock" sleep infinity </dev/null >/dev/null 2>&1 &
    echo $! >"/run/systemctl.$4.pid"
  fi
  ;;
"disable --now") stop "$4" ;;
"show -p")
  [ "$3" = MainPID ] && cat "/run/systemctl.$6.pid" 2>/dev/null || echo 0
  ;;
"show "*)
  if [ -e "/etc/systemd/system/$4" ]; then
    printf 'LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n'
  else
    printf 'LoadState=not-found\nActiveState=inactive\nUnitFileState=\n'
  fi
  ;;
esac
exit 0
)sh";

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

// The calls that change something: all but those that only ask.
inline std::vector<std::string> systemctlChanges() {
  std::vector<std::string> changes;
  for (const std::string &call : systemctlCalls()) {
    if (!call.starts_with("show ") && !call.starts_with("is-active ")) {
      changes.push_back(call);
    }
  }
  return changes;
}

} // namespace qm::testing
