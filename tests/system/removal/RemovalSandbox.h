#pragma once

// What the removal sandbox tests share: the dev flavour's paths, private
// homes and units (the finisher clears the app's folders in every home), a
// console user, recorder stand-ins for the service manager and the notice
// command, the daemon installed at its program path with its unit, and the
// app installed, so the daemon never finds it missing.

#include "daemon/core/BlockingState.h"
#include "daemon/dns/FilterStateWriter.h"
#include "support/SandboxedTest.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace qm::testing::removal {

namespace fs = std::filesystem;

inline const fs::path supportDir = "/Library/Application Support";
inline const fs::path stateDir = supportDir / "Quillmarch.dev";
inline const fs::path statePath = stateDir / "state.json";
inline const fs::path markerPath = supportDir / "Quillmarch.dev.removing";
inline const fs::path installedDaemon = "/Library/PrivilegedHelperTools/com.corvanta.daemon.dev";
inline const fs::path unitFile = "/etc/systemd/system/com.corvanta.daemon.dev.service";
inline const fs::path daemonLog = "/var/log/quillmarch-daemon.dev.log";
inline const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";
inline const std::string pendingActionsPath = "/tasks/block-lists/pending-actions/";
// The dev app's bundle; its program is the control client, so tests speak
// on the socket as the app.
inline const fs::path appBundle = kAppStandInBundle;
inline const fs::path appProgram = appBundle / "Contents/MacOS/quillmarch-app";
// The stand-ins' scripts and what they record (the sandbox's /run is its own).
inline const fs::path work = "/run/removal-test";
// The console user's home.
inline const fs::path adaHome = "/home/ada";

inline void plant(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void bindOver(const fs::path &target, const fs::path &source) {
  ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
}

// Everything the daemon changes lives in this sandbox's mount namespace
// only: the unit folder and the homes start empty.
inline void mountPrivateUnitsAndHomes() {
  for (const char *folder : {"/etc/systemd/system", "/home"}) {
    ASSERT_EQ(::mount("qm-test", folder, "tmpfs", 0, "mode=0755"), 0) << folder;
  }
}

// A stand-in bound over `target` that appends its arguments to
// "<work>/<name>.log", answers "show" with the reading in "<work>/show", and
// on "disable" waits while "<work>/hold" exists.
inline void installRecorder(const fs::path &target, const std::string &name) {
  const fs::path script = work / (name + ".sh");
  plant(script, "#!/bin/sh\n"
                "echo \"$*\" >> " +
                    (work / (name + ".log")).string() +
                    "\n"
                    "case \"$1\" in\n"
                    "show) cat " +
                    (work / "show").string() +
                    " ;;\n"
                    "disable) while [ -e " +
                    (work / "hold").string() +
                    " ]; do sleep 0.05; done ;;\n"
                    "esac\n"
                    "exit 0\n");
  fs::permissions(script, fs::perms(0755));
  ASSERT_NO_FATAL_FAILURE(bindOver(target, script));
}

// Ada (uid 1000) is the only user besides root, and she is at the screen:
// her graphical session is where logind describes it. The notices she is
// sent through runuser are recorded in "<work>/runuser.log", not shown.
inline void plantConsoleUserAda() {
  plant(work / "passwd", "root:x:0:0:root:/root:/bin/sh\n"
                         "ada:x:1000:1000:Ada:/home/ada:/bin/sh\n");
  plant(work / "group", "root:x:0:\nada:x:1000:\n");
  ASSERT_NO_FATAL_FAILURE(bindOver("/etc/passwd", work / "passwd"));
  ASSERT_NO_FATAL_FAILURE(bindOver("/etc/group", work / "group"));
  fs::create_directories(adaHome);
  ::chown(adaHome.c_str(), 1000, 1000);
  plant("/run/systemd/seats/seat0", "ACTIVE=c1\n");
  plant("/run/systemd/sessions/c1", "UID=1000\nCLASS=user\nTYPE=x11\n");
  ASSERT_NO_FATAL_FAILURE(installRecorder("/usr/sbin/runuser", "runuser"));
}

// The daemon at its program path with its unit, and an empty state folder
// (the log of an earlier run gone too).
inline void installDaemon() {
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

// An enrolled device holding `state`.
inline void plantEnrolledState(const BlockingState &state) {
  fs::create_directories(stateDir);
  ASSERT_TRUE(BlockingState::writeChecked(state, statePath.string()));
  plant(stateDir / "enrolled", "");
}

// True once the daemon serves its control socket.
inline bool socketServed() {
  return waitFor(20, [] { return fs::exists(socketPath); });
}

// The removal status the daemon serves `client` (it speaks on the socket as
// the app).
inline nlohmann::json removalStatus(const fs::path &client = appProgram) {
  const auto reply =
      runCommand({client.string(), socketPath, R"({"type":"get_status","host_boot_id":"HOST-1"})"});
  const auto parsed = nlohmann::json::parse(reply.output, nullptr, false);
  return parsed.is_object() && parsed.contains("removal") ? parsed["removal"] : nlohmann::json();
}

inline std::string ackPath(std::int64_t id) {
  return pendingActionsPath + std::to_string(id) + "/teardown-ack/";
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

// The names left in the state folder.
inline std::vector<std::string> stateDirEntries() {
  std::vector<std::string> left;
  std::error_code ignored;
  for (const auto &entry : fs::directory_iterator(stateDir, ignored)) {
    left.push_back(entry.path().filename().string());
  }
  return left;
}

// Where every finished removal ends: the state folder holds nothing but the
// EMPTY filter state.
inline ::testing::AssertionResult onlyTheEmptyFilterStateLeft() {
  const auto left = stateDirEntries();
  if (left != std::vector<std::string>{"filter_state.json"}) {
    auto failure = ::testing::AssertionFailure() << "the state folder holds:";
    for (const auto &name : left) {
      failure << " " << name;
    }
    return failure;
  }
  if (!FilterStateWriter::isEmptyTerminal((stateDir / "filter_state.json").string())) {
    return ::testing::AssertionFailure() << "filter_state.json is not the EMPTY filter state";
  }
  return ::testing::AssertionSuccess();
}

inline std::string daemonLogText() { return readText(daemonLog).value_or("(no daemon log)"); }

// A test that runs inside its own sandbox, over private homes and units and
// with the stand-ins' folder made; a derived fixture adds its own world in
// `prepareInside`. A test body goes on only when `inside`.
class PrivateRemovalSandboxTest : public ::testing::Test {
protected:
  void SetUp() final {
    enterSandbox(inside, "QM_REMOVAL_SANDBOX_TEST_INNER", QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    ASSERT_NO_FATAL_FAILURE(mountPrivateUnitsAndHomes());
    fs::create_directories(work);
    ASSERT_NO_FATAL_FAILURE(prepareInside());
  }

  // Runs inside the sandbox only, once the private folders are in place.
  virtual void prepareInside() {}

  bool inside = false;
};

// The daemon's world for a removal: the service manager reads its unit as
// gone, the scope launcher runs the finisher in place, and the app is
// installed.
class RemovalSandboxTest : public PrivateRemovalSandboxTest {
protected:
  void prepareInside() override {
    plant(work / "show", "LoadState=not-found\nActiveState=inactive\n");
    ASSERT_NO_FATAL_FAILURE(installRecorder("/usr/bin/systemctl", "systemctl"));
    ASSERT_NO_FATAL_FAILURE(bindOver(
        "/usr/bin/systemd-run", fs::path(QM_SOURCE_DIR) / "tests/support/sandbox-systemd-run"));
    ASSERT_NO_FATAL_FAILURE(installApp());
  }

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
