#pragma once

// A real program run by a system test as a child process, with its output in
// a file; stopped with a signal and waited for.

#include <csignal>
#include <cstdio>
#include <cstdlib>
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
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto &[name, value] : environment) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      std::FILE *out = std::fopen(outputPath.c_str(), "w");
      if (out != nullptr) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      std::vector<char *> args;
      for (auto &arg : argv) {
        args.push_back(arg.data());
      }
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it ended by a signal.
  int stop(int signal = SIGTERM) {
    int status = -1;
    if (pid_ > 0) {
      ::kill(pid_, signal);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
};

} // namespace qm::testing
