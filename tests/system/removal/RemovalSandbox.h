#pragma once

// What the removal sandbox tests share: the dev flavour's paths, the daemon
// installed at its program path with its unit, recorder stand-ins for the
// service manager and the scope launcher, private homes and units (the
// finisher clears the app's folders in every home), and the app installed,
// so the daemon never finds it missing.

#include "support/SandboxedTest.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <vector>

namespace qm::testing::removal {

namespace fs = std::filesystem;

inline const fs::path supportDir = "/Library/Application Support";
inline const fs::path stateDir = supportDir / "Quillmarch.dev";
inline const fs::path markerPath = supportDir / "Quillmarch.dev.removing";
inline const fs::path installedDaemon = "/Library/PrivilegedHelperTools/com.corvanta.daemon.dev";
inline const fs::path unitFile = "/etc/systemd/system/com.corvanta.daemon.dev.service";
inline const fs::path daemonLog = "/var/log/quillmarch-daemon.dev.log";
inline const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";
// The dev app's bundle; its program is the control client, so tests speak
// on the socket as the app.
inline const fs::path appBundle = kAppStandInBundle;
inline const fs::path appProgram = appBundle / "Contents/MacOS/quillmarch-app";
// The stand-ins' scripts and what they record.
inline const fs::path work = "/run/removal-test";

inline void plant(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void bindOver(const fs::path &target, const fs::path &source) {
  ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
}

inline std::string ackPath(std::int64_t id) {
  return "/tasks/block-lists/pending-actions/" + std::to_string(id) + "/teardown-ack/";
}

inline std::optional<nlohmann::json> markerOnDisk() {
  const auto text = readText(markerPath);
  if (!text) {
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  return parsed.is_discarded() ? std::nullopt : std::optional(parsed);
}

// A finisher still at work (a killed daemon does not take its finisher
// with it).
inline bool finisherRunning() {
  std::error_code ignored;
  for (const auto &entry : fs::directory_iterator("/proc", ignored)) {
    const auto cmdline = readText(entry.path() / "cmdline");
    if (cmdline && cmdline->find("--finish-removal") != std::string::npos) {
      return true;
    }
  }
  return false;
}

inline void killHard(DaemonProcess &daemon) {
  ::kill(daemon.pid(), SIGKILL);
  while (!daemon.endedWith()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The names left in the state folder.
inline std::vector<std::string> stateDirEntries() {
  std::vector<std::string> left;
  std::error_code ignored;
  for (const auto &entry : fs::directory_iterator(stateDir, ignored)) {
    left.push_back(entry.path().filename().string());
  }
  return left;
}

inline std::string daemonLogText() { return readText(daemonLog).value_or("(no daemon log)"); }

// Every test of the program runs inside its own sandbox; the fixture's
// SetUp prepares it, and a test body goes on only when `inside`.
class RemovalSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    enterSandbox(inside, "QM_REMOVAL_SANDBOX_TEST_INNER", QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    for (const char *folder : {"/etc/systemd/system", "/home"}) {
      ASSERT_EQ(::mount("qm-test", folder, "tmpfs", 0, "mode=0755"), 0) << folder;
    }
    fs::create_directories(work);
    // The service manager: the daemon's unit reads as gone; the scope
    // launcher runs the finisher in place.
    plant(work / "show", "LoadState=not-found\nActiveState=inactive\n");
    const fs::path systemctl = work / "systemctl.sh";
    plant(systemctl, "#!/bin/sh\necho \"$*\" >> " + (work / "systemctl.log").string() +
                         "\n[ \"$1\" = show ] && cat " + (work / "show").string() + "\nexit 0\n");
    fs::permissions(systemctl, fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(bindOver("/usr/bin/systemctl", systemctl));
    ASSERT_NO_FATAL_FAILURE(bindOver(
        "/usr/bin/systemd-run", fs::path(QM_SOURCE_DIR) / "tests/support/sandbox-systemd-run"));
    ASSERT_NO_FATAL_FAILURE(installApp());
  }

  // The daemon at its program path with its unit, and an empty state
  // folder (the log of an earlier run gone too).
  void installDaemon() {
    fs::create_directories(supportDir);
    for (const auto &entry : fs::directory_iterator(supportDir)) {
      fs::remove_all(entry.path());
    }
    fs::create_directories(stateDir);
    fs::remove(daemonLog);
    fs::create_directories(installedDaemon.parent_path());
    fs::remove(installedDaemon);
    fs::copy_file(QM_DAEMON_PATH, installedDaemon);
    fs::permissions(installedDaemon, fs::perms(0755));
    plant(unitFile, "[Service]\nExecStart=" + installedDaemon.string() + "\n");
  }

  bool inside = false;

private:
  // The app's program is the control client, so the tests can speak on the
  // socket as the app; the rest of the bundle is the shared stand-in's.
  static void installApp() {
    fs::create_directories(appProgram.parent_path());
    fs::copy_file(QM_CONTROL_CLIENT_PATH, appProgram, fs::copy_options::overwrite_existing);
    fs::permissions(appProgram, fs::perms(0755));
    ASSERT_TRUE(installAppStandIn());
  }
};

} // namespace qm::testing::removal
