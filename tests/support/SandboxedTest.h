#pragma once

// What system tests share: running a test inside scripts/sandbox, polling
// for the effects of real programs, and the files they write.

#include "support/AppStandIn.h"
#include "support/CommandRun.h"
#include "support/ExecArgs.h"
#include "support/WaitFor.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qm::testing {

inline std::optional<std::string> readText(const std::filesystem::path &path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How often `part` stands in `text` (a log, a rule listing).
inline std::size_t count(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// waitFor that says which wait ran out, and after how long:
// ASSERT_TRUE(waited("the alert shown", 30, ...)) << log.
inline ::testing::AssertionResult waited(const std::string &what, double seconds,
                                         const std::function<bool()> &done) {
  if (waitFor(seconds, done)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the wait for " << what << " ran out after " << seconds
                                       << " s";
}

// Inside the sandbox: lays an overlay over the nearest folder of `path` that
// exists, its changes kept in the sandbox's /run, so that the folders
// missing up to `path` are created in the sandbox and never on the host's
// disk (the sandbox shares the host's /usr, /etc and so on). True when done.
inline bool overlayNearestFolder(const std::filesystem::path &path) {
  namespace fs = std::filesystem;
  fs::path existing = path;
  while (!fs::exists(existing) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  // The sandbox's own folders (/Library, /Applications, /run) are tmpfs, and
  // an overlay laid before is private too: nothing to protect there, and an
  // overlay would hide the mounts already below them.
  struct statfs filesystem {};
  if (::statfs(existing.c_str(), &filesystem) != 0) {
    return false;
  }
  if (filesystem.f_type == TMPFS_MAGIC || filesystem.f_type == OVERLAYFS_SUPER_MAGIC) {
    return true;
  }
  static int overlays = 0;
  const fs::path changes = "/run/qm-test-overlay-" + std::to_string(++overlays);
  std::error_code error;
  fs::create_directories(changes / "upper", error);
  fs::create_directories(changes / "work", error);
  if (error) {
    return false;
  }
  const std::string options = "lowerdir=" + existing.string() +
                              ",upperdir=" + (changes / "upper").string() +
                              ",workdir=" + (changes / "work").string();
  return ::mount("qm-test-overlay", existing.c_str(), "overlay", 0, options.c_str()) == 0;
}

// Inside the sandbox: installs `program` at `installedPath`, root-owned and
// 0755, on a fresh tmpfs over its folder, so the install paths the system
// trusts can be used without touching the machine's own. True when in place.
inline bool installOnFreshFolder(const std::filesystem::path &program,
                                 const std::filesystem::path &installedPath) {
  namespace fs = std::filesystem;
  const fs::path folder = installedPath.parent_path();
  std::error_code error;
  if (!fs::exists(folder) && !overlayNearestFolder(folder)) {
    return false;
  }
  fs::create_directories(folder, error);
  if (error || ::mount("qm-install", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return false;
  }
  fs::copy_file(program, installedPath, error);
  if (!error) {
    fs::permissions(installedPath, fs::perms(0755), error);
  }
  return !error;
}

// Inside the sandbox: installs `program` at the native host's path as the
// system does, set-group-ID to the host's own group (created in the sandbox's
// private /etc when missing). True when in place.
inline bool installAsNativeHost(const std::filesystem::path &program,
                                const std::filesystem::path &installedPath) {
  constexpr const char *group = "quillmarch-nativehost";
  if (!installOnFreshFolder(program, installedPath)) {
    return false;
  }
  if (runCommand({"getent", "group", group}).exitStatus != 0 &&
      runCommand({"groupadd", "--system", group}).exitStatus != 0) {
    return false;
  }
  return runCommand({"chown", std::string("root:") + group, installedPath.string()}).exitStatus ==
             0 &&
         runCommand({"chmod", "2755", installedPath.string()}).exitStatus == 0;
}

// Inside the sandbox: a fresh tmpfs over each folder scripts/install writes.
// /usr/share goes whole: its polkit folder may not exist on this machine, and
// nothing may be created in the host's own folders. True when all are in
// place.
inline bool hideInstallFolders() {
  for (const char *folder : {"/etc/systemd/system", "/usr/libexec", "/usr/local", "/usr/share"}) {
    if (runCommand({"mount", "-t", "tmpfs", "-o", "mode=0755", "qm-install", folder}).exitStatus !=
        0) {
      return false;
    }
  }
  return true;
}

// Outside the sandbox: runs the current test inside it (setting
// `innerVariable`) and reports its result, with `inside` false. Inside:
// `inside` is true, and the test body goes on.
inline void enterSandbox(bool &inside, const char *innerVariable, const char *sandboxScript) {
  inside = std::getenv(innerVariable) != nullptr;
  if (inside) {
    // The test's own files go to the sandbox's private /run and vanish with
    // it: the host's /tmp is shared.
    if (const char *folder = std::getenv("TEST_TMPDIR")) {
      std::filesystem::create_directories(folder);
    }
    return;
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "system tests run the daemon as root";
  }
  if (runCommand({"unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "true"})
          .exitStatus != 0) {
    GTEST_SKIP() << "unshare cannot create mount, network and PID namespaces here";
  }
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const auto outcome =
      runCommandTiedToUs({sandboxScript, "env", std::string(innerVariable) + "=1",
                          "TEST_TMPDIR=/run/qm-test-tmp", self, filter});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.output;
}

// The daemon as a child process, in dev mode, talking to `apiURL`; stopped
// with SIGTERM at the end. It runs beside its app, as on a user's machine: a
// test that wants the app gone deletes the stand-in's folder.
class DaemonProcess {
public:
  DaemonProcess(const std::string &program, const std::string &apiURL) {
    installAppStandIn();
    const ExecArgs daemon({program},
                          {{"QUILLMARCH_DAEMON_MODE", "dev"}, {"QUILLMARCH_API_URL", apiURL}});
    pid_ = ::fork();
    if (pid_ == 0) {
      daemon.exec();
    }
  }
  ~DaemonProcess() { stop(); }
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the daemon has ended by itself (-1 for a signal);
  // nullopt while it runs.
  std::optional<int> endedWith() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) {
      return std::nullopt;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Signals the daemon (SIGKILL: a crash it cannot tidy up after) and reaps it.
  void stop(int signal = SIGTERM) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
};

} // namespace qm::testing
