#pragma once

// A program to start from a test, its arguments and environment laid out
// before fork: until it execs, the child of a threaded process may make only
// async-signal-safe calls. Another thread (a fake server's, the sanitizer's)
// may have held the allocator's lock at the fork, and a child that allocates
// (setenv, building a vector) then waits for it forever.

#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace qm::testing {

class ExecArgs {
public:
  // `set` adds to, or replaces in, this process's environment.
  explicit ExecArgs(std::vector<std::string> argv,
                    const std::vector<std::pair<std::string, std::string>> &set = {})
      : arguments_(std::move(argv)) {
    for (const auto &[name, value] : set) {
      variables_.push_back(name + "=" + value);
    }
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      bool replaced = false;
      for (const auto &[name, value] : set) {
        replaced = replaced || variable.starts_with(name + "=");
      }
      if (!replaced) {
        variables_.push_back(variable);
      }
    }
    for (auto &argument : arguments_) {
      argv_.push_back(argument.data());
    }
    argv_.push_back(nullptr);
    for (auto &variable : variables_) {
      envp_.push_back(variable.data());
    }
    envp_.push_back(nullptr);
  }

  // In the child: becomes the program, or ends with 127.
  [[noreturn]] void exec() const {
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

private:
  std::vector<std::string> arguments_;
  std::vector<std::string> variables_;
  std::vector<char *> argv_;
  std::vector<char *> envp_;
};

} // namespace qm::testing
