#pragma once

// scripts/run started by a test from the host, as from a terminal, and what
// the tests read of it: its output, its lines, and the processes it left.

#include "support/ChildProcess.h"
#include "support/CommandRun.h"
#include "support/SandboxedTest.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::testing {

inline const std::string shellLine = "run: a shell inside the sandbox: ";
inline const std::string folderLine = "run: this run's folder: ";

// Why scripts/run cannot be run here, if it cannot.
inline std::optional<std::string> whyTheScriptCannotRun() {
  if (::geteuid() != 0) {
    return "scripts/run needs root";
  }
  if (runCommand({"unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "true"})
          .exitStatus != 0) {
    return "unshare cannot create mount, network and PID namespaces here";
  }
  return std::nullopt;
}

// What follows `label` on its line of `text`; nullopt when no line has it.
inline std::optional<std::string> afterLabel(const std::string &text, const std::string &label) {
  const auto at = text.find(label);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const auto start = at + label.size();
  return text.substr(start, text.find('\n', start) - start);
}

// The pids of the processes whose environment holds `mark`.
inline std::vector<pid_t> processesMarked(const std::string &mark) {
  std::vector<pid_t> marked;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto environment = readText(entry.path() / "environ");
    if (environment && environment->find(mark) != std::string::npos) {
      marked.push_back(std::stoi(name));
    }
  }
  return marked;
}

// A line for each of `pids`: its state and parent (from /proc/PID/stat, whose
// command name, in parentheses, may hold spaces), its PID namespace and the
// start of its command line, so that a stop that left processes says which.
inline std::string describeProcesses(const std::vector<pid_t> &pids) {
  std::string description;
  for (const pid_t pid : pids) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid);
    const std::string stat = readText(folder / "stat").value_or("");
    const auto nameEnd = stat.rfind(") ");
    std::istringstream fields(nameEnd == std::string::npos ? "" : stat.substr(nameEnd + 2));
    std::string state = "gone";
    std::string parent = "?";
    fields >> state >> parent;
    // On one line, and short: a service manager's whole script may be in it.
    std::string commandLine = readText(folder / "cmdline").value_or("");
    std::replace_if(
        commandLine.begin(), commandLine.end(), [](char c) { return c == '\0' || c == '\n'; }, ' ');
    if (commandLine.size() > 160) {
      commandLine = commandLine.substr(0, 160) + "...";
    }
    std::error_code error;
    const auto pidNamespace = std::filesystem::read_symlink(folder / "ns" / "pid", error).string();
    description += "  pid " + std::to_string(pid) + ", state " + state + ", parent " + parent +
                   ", " + pidNamespace + ": " + commandLine + "\n";
  }
  return description;
}

// scripts/run over the programs of this build, which carry the sanitizers
// (their leak check is other tests' business), on a virtual display of its
// own as on a machine without one; what it prints goes to a file. It runs in
// a session of its own, as from a terminal: a signal to its process group is
// what the terminal's Ctrl-C or hang-up sends. Every process it starts
// inherits a mark in its environment, by which the test finds what is left.
class ScriptRun {
public:
  // `environment`: more of the run's environment, PATH say.
  explicit ScriptRun(const std::vector<std::pair<std::string, std::string>> &environment = {}) {
    auto runEnvironment = environment;
    runEnvironment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    runEnvironment.emplace_back("QM_RUN_TEST_MARK", mark_);
    const char *display = std::getenv("DISPLAY");
    const std::string hostDisplay = display != nullptr ? display : "";
    ::unsetenv("DISPLAY");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/setsid", std::string(QM_SOURCE_DIR) + "/scripts/run",
                                 "--build", QM_BUILD_DIR},
        runEnvironment, outputPath_);
    if (!hostDisplay.empty()) {
      ::setenv("DISPLAY", hostDisplay.c_str(), 1);
    }
  }
  ~ScriptRun() {
    // What a failed stop left.
    for (const pid_t pid : left()) {
      ::kill(pid, SIGKILL);
    }
  }

  std::string output() const { return readText(outputPath_).value_or(""); }
  // Whether the run came up and printed its guide, within three minutes.
  bool waitUntilUp() const {
    return waitFor(180,
                   [&] { return output().find("Ctrl-C stops everything.") != std::string::npos; });
  }
  ChildProcess &process() { return *process_; }
  // The processes of this run that still run.
  std::vector<pid_t> left() const { return processesMarked("QM_RUN_TEST_MARK=" + mark_ + '\0'); }

private:
  TempDir folder_;
  std::string outputPath_ = folder_ / "run.out";
  std::string mark_ = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)) + "-" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(this));
  std::unique_ptr<ChildProcess> process_;
};

} // namespace qm::testing
