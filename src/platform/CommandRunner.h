#pragma once

#include <string>
#include <vector>

namespace qm::platform {

struct CommandResult {
  // The exit status; kTimedOut when the deadline passed, kCouldNotStart when
  // the program could not be started; 128 + n for a command killed by signal n.
  int status = 0;
  // Standard output and standard error together, as text.
  std::string output;

  static constexpr int kTimedOut = 124;
  static constexpr int kCouldNotStart = 127;

  bool operator==(const CommandResult &) const = default;
};

// Runs outside programs: argv only (never a shell text), standard input from
// /dev/null, and nothing of the command outlives its deadline.
class CommandRunner {
public:
  virtual ~CommandRunner() = default;

  // argv[0] is the program's absolute path. Blocks the caller for at most
  // about `timeoutSeconds` (plus a short bound for the output to drain).
  virtual CommandResult run(const std::vector<std::string> &argv, double timeoutSeconds) = 0;
};

} // namespace qm::platform
