#pragma once

#include "platform/CommandRunner.h"

namespace qm::platform {

// posix_spawn in a new session, so the deadline kills the whole process
// group: a grandchild left behind would otherwise hold the output pipe open.
// Deadlines are on the monotonic clock.
class PosixCommandRunner : public CommandRunner {
public:
  CommandResult run(const std::vector<std::string> &argv, double timeoutSeconds) override;
};

} // namespace qm::platform
