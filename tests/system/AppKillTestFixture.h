#pragma once

// The frame of the app-kill system tests: the real daemon in the app-kill
// sandbox, metering an app of its own that no kill may touch, root's script
// apps, and looks at the sandbox's processes.

#include "support/AppKillSandbox.h"
#include "support/ChildProcess.h"
#include "support/DevDaemon.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::testing::appKill {

namespace fs = std::filesystem;

// What every app-kill test reaches for, so that each file names only what
// it alone uses. Each names the daemon's log itself: its own using hides
// the log namespace a using-directive would leave in sight beside it.
using testing::AppProcess;
using testing::ChildProcess;
using testing::readText;
using testing::waitFor;
using testing::writeSystemEntries;
using testing::devDaemon::logCount;
using testing::devDaemon::logHas;
using testing::devDaemon::logShows;

inline constexpr uid_t qmUser = 1001;
inline const std::string blockedExe = "qm-systest-blocked-exe";
inline const std::string trackedBundleId = "com.example.qmsystest.tracked";

// Running, not a zombie waiting for its parent.
inline bool running(pid_t pid) {
  const auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return false;
  }
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Root's two script apps in /run/qm-tools: org.example.PyTool runs tool.py,
// which sleeps, and org.example.ShTool runs tool.sh, which may wait on the
// FIFO there that anyone may open.
struct ScriptTools {
  static inline const fs::path folder = "/run/qm-tools";

  // Writes them, tool.sh holding `shell`; false when the FIFO could not be
  // made.
  static bool write(const std::string &shell) {
    testing::writeOwned(folder / "tool.py", "import time\ntime.sleep(600)\n", 0);
    testing::writeOwned(folder / "tool.sh", shell, 0);
    if (::mkfifo((folder / "wait").c_str(), 0666) != 0) {
      return false;
    }
    fs::permissions(folder / "wait", fs::perms(0666));
    return true;
  }

  // Their desktop entries, for writeSystemEntries.
  static std::vector<std::pair<std::string, std::string>> entries() {
    return {{"org.example.PyTool", "python3 " + (folder / "tool.py").string()},
            {"org.example.ShTool", "bash " + (folder / "tool.sh").string()}};
  }

  // Writes them, tool.sh holding `shell`, and their desktop entries; false
  // when either could not be.
  static bool install(const std::string &shell) {
    return write(shell) && writeSystemEntries(entries());
  }

  // `count` scripts of root's, tool0.py on, that sleep, each the program of
  // an entry "org.example.PyTool0" on; the entries, for writeSystemEntries.
  static std::vector<std::pair<std::string, std::string>> writeNumbered(int count) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int tool = 0; tool < count; ++tool) {
      const fs::path script = folder / ("tool" + std::to_string(tool) + ".py");
      testing::writeOwned(script, "import time\ntime.sleep(600)  # " + std::to_string(tool) + "\n",
                          0);
      entries.emplace_back("org.example.PyTool" + std::to_string(tool),
                           "python3 " + script.string());
    }
    return entries;
  }
};

// Whether any of them has ended.
inline bool anyEnded(const std::vector<std::unique_ptr<AppProcess>> &processes) {
  return std::any_of(processes.begin(), processes.end(), [](auto &one) { return one->ended(); });
}

// Every frame here also meters an app of its own, which no kill may touch.
class AppKillTest : public AppKillSandbox {
protected:
  bool startDaemonBlocking(const std::vector<std::string> &blocked,
                           const std::string &program = QM_DAEMON_PATH) {
    return startDaemonWith({.blocked = blocked, .metered = {trackedBundleId}}, program);
  }
  // Blocks root's two script apps (ScriptTools).
  bool blockScriptTools() {
    return startDaemonBlocking({"org.example.PyTool", "org.example.ShTool"});
  }
  // None of `processes` ends within `seconds`, and the daemon runs on.
  void expectAllLiveFor(double seconds, const std::vector<std::unique_ptr<AppProcess>> &processes) {
    EXPECT_FALSE(waitFor(seconds, [&] { return anyEnded(processes); })) << devDaemon::log();
    EXPECT_FALSE(daemon->endedWith());
  }
};

// Whether the person's run of the listed python script `script` dies
// within 5 s: the list's files are watched from its first scan on, which
// the kill shows.
inline bool aRunDies(const fs::path &script, const std::string &folder = "/tmp") {
  AppProcess run({"/usr/bin/python3", script.string()}, qmUser, folder);
  return waitFor(5, [&] { return run.killed(); });
}

// A python loop of children that each open the scripts ScriptTools::writeNumbered
// made, `tools` of them, for `seconds`, reaped in batches.
inline std::string openingLoop(int tools, int seconds) {
  return "import os, time\n"
         "end = time.time() + " +
         std::to_string(seconds) +
         "\n"
         "while time.time() < end:\n"
         "    for _ in range(64):\n"
         "        if os.fork() == 0:\n"
         "            for t in range(" +
         std::to_string(tools) +
         "):\n"
         "                os.close(os.open('/run/qm-tools/tool%d.py' % t, 0))\n"
         "            os._exit(0)\n"
         "    for _ in range(64): os.wait()\n";
}

// The interpreters whose environment holds `marker`, but `except`, that
// still run (python, bash, sh).
inline std::vector<pid_t> markedInterpreters(const std::string &marker, pid_t except) {
  std::vector<pid_t> found;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    const auto environ = readText(entry.path() / "environ");
    std::error_code error;
    const std::string exe = fs::read_symlink(entry.path() / "exe", error).filename().string();
    if (pid == except || !environ || error || !running(pid) ||
        !(exe.starts_with("python") || exe == "bash" || exe == "dash")) {
      continue;
    }
    std::istringstream variables(*environ);
    for (std::string variable; std::getline(variables, variable, '\0');) {
      if (variable == marker) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The interpreters still running whose arguments end in `marker`.
inline int interpretersMarked(const std::string &marker) {
  int found = 0;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const auto cmdline = readText(entry.path() / "cmdline");
    if (cmdline && cmdline->ends_with(marker + '\0') &&
        running(std::stoi(entry.path().filename().string()))) {
      ++found;
    }
  }
  return found;
}

// The age of a process of this namespace by its start time; nullopt once gone.
inline std::optional<double> ageOf(pid_t pid) {
  const auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto uptime = readText("/proc/uptime");
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos || !uptime) {
    return std::nullopt;
  }
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  // The start time is field 22; fields from the state (3) on follow the name.
  for (int at = 3; at <= 22 && fields >> field; ++at) {
  }
  return std::stod(*uptime) - std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace qm::testing::appKill
