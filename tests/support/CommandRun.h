#pragma once

// Runs a program for a system test and collects what it printed.

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace qm::testing {

struct CommandOutcome {
  int exitStatus = -1; // -1 when it did not exit normally
  std::string output;  // standard output and error together
};

inline std::string shellQuoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// `argv` is quoted word by word, so no argument is read by the shell.
inline CommandOutcome runCommand(const std::vector<std::string> &argv) {
  std::string command;
  for (const std::string &arg : argv) {
    command += shellQuoted(arg) + " ";
  }
  command += "2>&1";
  CommandOutcome outcome;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return outcome;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    outcome.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

} // namespace qm::testing
