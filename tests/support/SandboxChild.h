#pragma once

// Helpers of the system tests that run real programs inside scripts/sandbox.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::fakes {

inline std::string shellQuoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Runs `command` through the shell; (exit status, stdout and stderr).
inline std::pair<int, std::string> runShell(const std::string &command) {
  std::string output;
  FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return {-1, output};
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

inline std::optional<std::string> readText(const std::filesystem::path &path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` every 50 ms until it holds or `seconds` pass.
inline bool waitFor(double seconds, const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Outside the sandbox: runs the current test again inside it (with
// `innerVariable` set) and reports its result; false. Inside: true, and the
// test body runs. Skips where the test cannot run as root in namespaces.
inline bool enterSandbox(const char *innerVariable, const std::string &sandboxScript) {
  if (std::getenv(innerVariable) != nullptr) {
    return true;
  }
  if (::geteuid() != 0) {
    [] { GTEST_SKIP_("system tests run the programs as root"); }();
    return false;
  }
  if (runShell("unshare --mount --net true").first != 0) {
    [] { GTEST_SKIP_("unshare cannot create mount and network namespaces here"); }();
    return false;
  }
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const auto [status, output] = runShell(shellQuoted(sandboxScript) + " env " + innerVariable +
                                         "=1 " + shellQuoted(self) + " " + shellQuoted(filter));
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  return false;
}

// A program run as a child process with its standard error (and output) in a
// file; SIGTERM and a wait when it goes.
class Child {
public:
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> environment,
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
  ~Child() { stop(); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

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

} // namespace qm::fakes
