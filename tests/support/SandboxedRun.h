#pragma once

// Helpers of system tests that run the real daemon inside scripts/sandbox:
// the test re-runs itself inside the sandbox, starts its fakes there and
// reads the files the daemon writes.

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

namespace qm::fakes::sandboxed {

inline std::string shellQuoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Runs `command` through the shell; (exit status, stdout and stderr).
inline std::pair<int, std::string> run(const std::string &command) {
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

// Outside the sandbox: runs the current test inside it (with `innerVariable`
// set) and reports its result; `inside` is false. Inside: `inside` is true,
// and the test body goes on.
inline void enterSandbox(const char *innerVariable, const char *sandboxScript, bool &inside) {
  inside = std::getenv(innerVariable) != nullptr;
  if (inside) {
    return;
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "system tests run the daemon as root";
  }
  if (run("unshare --mount --net true").first != 0) {
    GTEST_SKIP() << "unshare cannot create mount and network namespaces here";
  }
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const auto [status, output] = run(shellQuoted(sandboxScript) + " env " + innerVariable + "=1 " +
                                    shellQuoted(self) + " " + shellQuoted(filter));
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The daemon as a child process, in dev mode, talking to `apiURL`.
class Daemon {
public:
  Daemon(const char *program, const std::string &apiURL) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QUILLMARCH_DAEMON_MODE", "dev", 1);
      ::setenv("QUILLMARCH_API_URL", apiURL.c_str(), 1);
      ::execl(program, program, static_cast<char *>(nullptr));
      ::_exit(127);
    }
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
};

} // namespace qm::fakes::sandboxed
