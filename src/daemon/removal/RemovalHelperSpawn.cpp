#include "daemon/removal/RemovalHelperSpawn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm {

namespace {

// A null-ended vector of pointers into `strings`, which must outlive it.
std::vector<char *> pointersTo(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto &text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace

RemovalHelperSpawn::Plan RemovalHelperSpawn::plan(const std::string &program, DaemonMode mode) {
  return {program,
          {program, "--finish-removal"},
          {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
           "QUILLMARCH_DAEMON_MODE=" + std::string(mode.rawValue())},
          POSIX_SPAWN_SETSID};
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
  if (::access(systemdRun.c_str(), X_OK) != 0) {
    return {};
  }
  return {systemdRun, "--scope", "--quiet", "--collect", "--"};
}

std::variant<pid_t, RemovalSpawnError>
PosixRemovalHelperSpawner::spawn(const RemovalHelperSpawn::Plan &plan) {
  posix_spawnattr_t attributes;
  if (const int error = posix_spawnattr_init(&attributes); error != 0) {
    return RemovalSpawnError{error};
  }
  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    posix_spawnattr_destroy(&attributes);
    return RemovalSpawnError{error};
  }
  const auto finish = [&](std::variant<pid_t, RemovalSpawnError> result) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result;
  };
  // Signal dispositions and mask are reset too, so nothing the daemon
  // ignores stays ignored in the finisher.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int error = posix_spawnattr_setflags(
          &attributes,
          static_cast<short>(plan.flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
      error != 0 || (error = posix_spawnattr_setsigdefault(&attributes, &all)) != 0 ||
      (error = posix_spawnattr_setsigmask(&attributes, &none)) != 0) {
    return finish(RemovalSpawnError{error});
  }
  if (int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      error != 0 ||
      (error = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) != 0 ||
      (error = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0)) != 0) {
    return finish(RemovalSpawnError{error});
  }
  // This platform has no "close every other descriptor" flag: those the
  // daemon opened without close-on-exec are closed in the child.
  if (const int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3); error != 0) {
    return finish(RemovalSpawnError{error});
  }
  std::vector<std::string> arguments = launcher_;
  arguments.insert(arguments.end(), plan.argv.begin(), plan.argv.end());
  std::vector<std::string> environment = plan.env;
  const std::string program = launcher_.empty() ? plan.program : launcher_.front();
  auto argv = pointersTo(arguments);
  auto envp = pointersTo(environment);
  pid_t pid = 0;
  if (const int error =
          posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
      error != 0) {
    return finish(RemovalSpawnError{error});
  }
  return finish(pid);
}

std::optional<RemovalHelperExit> PosixRemovalHelperSpawner::reap(pid_t pid) {
  int status = 0;
  const pid_t result = ::waitpid(pid, &status, WNOHANG);
  if (result == 0) {
    return std::nullopt;
  }
  if (result < 0) {
    if (errno == EINTR) {
      return std::nullopt;
    }
    return RemovalHelperExit{RemovalHelperExit::unknown, errno};
  }
  if ((status & 0x7f) != 0) {
    return RemovalHelperExit{RemovalHelperExit::signaled, status & 0x7f};
  }
  return RemovalHelperExit{RemovalHelperExit::exited, (status >> 8) & 0xff};
}

} // namespace qm
