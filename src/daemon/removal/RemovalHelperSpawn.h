#pragma once

#include "daemon/core/DaemonMode.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace qm {

// How the removal coordinator starts the finisher and collects its status.
namespace RemovalHelperSpawn {

struct Plan {
  std::string program;
  std::vector<std::string> argv;
  // "NAME=value" entries; the daemon's own environment is never inherited.
  std::vector<std::string> env;
  bool newSession = false;

  bool operator==(const Plan &) const = default;
};

// The program with "--finish-removal", a fixed PATH and the run mode, in a
// session of its own, inheriting no descriptor but the three it is given.
Plan plan(const std::string &program, DaemonMode mode);

} // namespace RemovalHelperSpawn

struct RemovalSpawnError {
  int error = 0;
  bool operator==(const RemovalSpawnError &) const = default;
};

struct RemovalHelperExit {
  enum Kind { exited, signaled, unknown };
  Kind kind = exited;
  int value = 0; // the exit status, the signal or the errno

  bool operator==(const RemovalHelperExit &) const = default;
  // "exit <n>", "signal <n>" or "unknown (errno <n>)".
  std::string description() const;
};

class RemovalHelperSpawning {
public:
  virtual ~RemovalHelperSpawning() = default;
  virtual std::variant<pid_t, RemovalSpawnError> spawn(const RemovalHelperSpawn::Plan &plan) = 0;
  // Never blocks: nothing while the child runs.
  virtual std::optional<RemovalHelperExit> reap(pid_t pid) = 0;
};

// posix_spawn with standard input, output and error on /dev/null. Stopping
// the daemon's service ends every process of its control group, the
// finisher's too, so the finisher is started through `launcher` (systemd-run
// --scope, which moves it into a scope of its own and then becomes it: the
// process id and exit status stay the finisher's). An empty launcher starts
// the program directly.
class PosixRemovalHelperSpawner final : public RemovalHelperSpawning {
public:
  explicit PosixRemovalHelperSpawner(std::vector<std::string> launcher = {})
      : launcher_(std::move(launcher)) {}

  // "/usr/bin/systemd-run --scope --quiet --collect --", when it exists.
  static std::vector<std::string> systemdScopeLauncher();

  std::variant<pid_t, RemovalSpawnError> spawn(const RemovalHelperSpawn::Plan &plan) override;
  std::optional<RemovalHelperExit> reap(pid_t pid) override;

private:
  std::vector<std::string> launcher_;
};

} // namespace qm
