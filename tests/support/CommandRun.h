#pragma once

// Runs a program for a system test and collects what it printed.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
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

// `argv` run without a shell, and killed should this test's process die
// first (a test runner's time-out kills the test from outside): a sandbox it
// runs ends with it rather than run on.
inline CommandOutcome runCommandTiedToUs(const std::vector<std::string> &argv) {
  CommandOutcome outcome;
  int ends[2];
  if (argv.empty() || ::pipe2(ends, O_CLOEXEC) != 0) {
    return outcome;
  }
  const pid_t parent = ::getpid();
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    ::dup2(ends[1], 1);
    ::dup2(ends[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  if (child < 0) {
    ::close(ends[0]);
    return outcome;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

} // namespace qm::testing
