/*
 * Turns a removal's last stage into a child process: it describes how to start the program as the
 * finisher, starts it, and later translates its wait status. The plan is plain data, so spawn can
 * put the launcher's words in front of it without changing it. The process id that spawn returns
 * is what the caller polls reap with until an exit comes back.
 */
#include "daemon/removal/RemovalHelperSpawn.h"

#include "base/process/ChildStart.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace qm {

RemovalHelperSpawn::Plan RemovalHelperSpawn::plan(const std::string &program, DaemonMode mode) {
  return {program,
          {program, "--finish-removal"},
          {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
           "QUILLMARCH_DAEMON_MODE=" + std::string(mode.rawValue())},
          true};
}

std::string RemovalHelperExit::description() const {
  switch (kind) {
  case exited:
    return "exit " + std::to_string(value);
  case signaled:
    return "signal " + std::to_string(value);
  case unknown:
    break;
  }
  return "unknown (errno " + std::to_string(value) + ")";
}

std::vector<std::string> PosixRemovalHelperSpawner::systemdScopeLauncher() {
  const std::string systemdRun = "/usr/bin/systemd-run";
  // Without an executable systemd-run the list is empty, which spawn takes as a direct start.
  if (::access(systemdRun.c_str(), X_OK) != 0) {
    return {};
  }
  return {systemdRun, "--scope", "--quiet", "--collect", "--"};
}

std::variant<pid_t, RemovalSpawnError>
PosixRemovalHelperSpawner::spawn(const RemovalHelperSpawn::Plan &plan) {
  process::ChildStart start;
  // With a launcher the plan's program becomes an argument: "systemd-run --scope --quiet --collect
  // -- /x/daemon --finish-removal".
  start.program = launcher_.empty() ? plan.program : launcher_.front();
  start.argv = launcher_;
  start.argv.insert(start.argv.end(), plan.argv.begin(), plan.argv.end());
  start.environment = plan.env;
  start.standard = {process::ChildStart::Stream::devNull(), process::ChildStart::Stream::devNull(),
                    process::ChildStart::Stream::devNull()};
  // Those the daemon opened without close-on-exec are closed in the child.
  start.closeOthers = true;
  start.newSession = plan.newSession;
  const auto started = process::startChild(start);
  if (!started) {
    return RemovalSpawnError{started.error};
  }
  return started.pid;
}

std::optional<RemovalHelperExit> PosixRemovalHelperSpawner::reap(pid_t pid) {
  int status = 0;
  const pid_t result = ::waitpid(pid, &status, WNOHANG);
  if (result == 0) {
    return std::nullopt;
  }
  if (result < 0) {
    // An interrupted wait tells nothing about the child, so it reads as still running and the next
    // poll asks again.
    if (errno == EINTR) {
      return std::nullopt;
    }
    return RemovalHelperExit{RemovalHelperExit::unknown, errno};
  }
  // The low seven bits hold the ending signal, and the next byte the exit status: 0x0009 is signal
  // 9, 0x4b00 is exit 75.
  if ((status & 0x7f) != 0) {
    return RemovalHelperExit{RemovalHelperExit::signaled, status & 0x7f};
  }
  return RemovalHelperExit{RemovalHelperExit::exited, (status >> 8) & 0xff};
}

} // namespace qm
