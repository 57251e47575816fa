#pragma once

// A real program run by a system test as a child process, with its output in
// a file; stopped with a signal and waited for, killed when it outlasts its
// stop (a program that holds its quit must never hold the test's end).

#include "base/files/Descriptor.h"
#include "support/ExecArgs.h"
#include "support/WaitFor.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::testing {

class ChildProcess {
public:
  ChildProcess(std::vector<std::string> argv,
               const std::vector<std::pair<std::string, std::string>> &environment,
               const std::string &outputPath) {
    name_ = argv.empty() ? std::string() : argv.front();
    const ExecArgs program(std::move(argv), environment);
    const files::Descriptor out(
        ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    pid_ = ::fork();
    if (pid_ == 0) {
      if (out) {
        ::dup2(out.get(), 1);
        ::dup2(out.get(), 2);
      }
      program.exec();
    }
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has ended on its own; stop() then only reports how.
  bool ended() {
    int status = 0;
    if (pid_ > 0 && !endStatus_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      endStatus_ = status;
    }
    return endStatus_.has_value();
  }
  // The exit status, or -1 when it ended by a signal. One still running
  // `seconds` after the signal is killed, and standard error says which.
  int stop(int signal = SIGTERM, double seconds = 60) {
    int status = -1;
    if (endStatus_) {
      status = *endStatus_;
    } else if (pid_ > 0) {
      ::kill(pid_, signal);
      pid_t reaped = 0;
      waitFor(seconds, [&] { return (reaped = ::waitpid(pid_, &status, WNOHANG)) != 0; });
      if (reaped == 0) {
        std::fprintf(stderr, "%s (pid %d) had not ended %.0f s after signal %d: killed\n",
                     name_.c_str(), static_cast<int>(pid_), seconds, signal);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  std::string name_;
  pid_t pid_ = -1;
  std::optional<int> endStatus_;
};

} // namespace qm::testing
