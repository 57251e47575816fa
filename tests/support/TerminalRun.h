#pragma once

// Runs a program as a person does at a terminal: its standard output and
// error (and, unless told, its input) are a pseudo-terminal that the test
// reads. A program still running at the deadline is killed.

#include "base/files/Descriptor.h"
#include "support/CommandRun.h"
#include "support/ExecArgs.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm::testing {

inline constexpr std::size_t maxOutputBytes = 65536;

// exitStatus -1: killed at the deadline, after more than maxOutputBytes of
// output, or ended by a signal.
inline CommandOutcome runOnTerminal(const std::vector<std::string> &argv, bool inputFromNull,
                                    double deadlineSeconds) {
  CommandOutcome outcome;
  const ExecArgs program(argv);
  files::Descriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int terminalFd = -1;
  const pid_t pid = ::forkpty(&terminalFd, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (inputFromNull) {
      ::dup2(null.get(), STDIN_FILENO);
    }
    program.exec();
  }
  null.reset();
  files::Descriptor terminal(terminalFd);
  if (pid < 0) {
    return outcome;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd ready{terminal.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    const ssize_t n = ::read(terminal.get(), buffer, sizeof buffer);
    if (n > 0) {
      outcome.output.append(buffer, static_cast<std::size_t>(n));
      // A program that writes without end is ended, and what it wrote kept.
      if (outcome.output.size() > maxOutputBytes) {
        ::kill(pid, SIGKILL);
        break;
      }
    } else if (n == 0 || errno != EINTR) {
      break; // EIO: every holder of the terminal's other side has closed it
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  terminal.reset();
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

} // namespace qm::testing
