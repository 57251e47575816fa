#pragma once

#include "platform/CommandRunner.h"

#include <sys/types.h>

namespace qm::platform {

// posix_spawn in a new session, so the deadline kills the whole process
// group: a grandchild left behind would otherwise hold the output pipe open.
// Deadlines are on the monotonic clock.
//
// A command this process may not signal (pkexec's set-user-ID child runs as
// root) outlives its deadline: the run still ends then, reporting the time-out,
// and the command is reaped on a thread of its own whenever it ends, so no
// caller waits past its deadline.
class PosixCommandRunner : public CommandRunner {
public:
  // How the deadline signals a process group; replaced by tests.
  using Signal = int (*)(pid_t group, int signal);

  PosixCommandRunner() = default;
  explicit PosixCommandRunner(Signal signal) : signal_(signal) {}

  CommandResult run(const std::vector<std::string> &argv, double timeoutSeconds) override;

private:
  Signal signal_ = nullptr;
};

} // namespace qm::platform
