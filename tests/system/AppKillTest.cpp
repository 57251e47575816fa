// The real daemon killing the processes of apps the fake backend blocks.
// Each test re-runs itself inside the sandbox, whose PID namespace holds only
// this test, the daemon and the processes the test starts.

#include "daemon/core/BlockingState.h"
#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AppProcess;
using testing::DaemonProcess;
using testing::makeApp;
using testing::readText;
using testing::waitFor;

constexpr const char *innerVariable = "QM_APP_KILL_TEST_INNER";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path statePath = stateDir / "state.json";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";

const std::string blockedBundleId = "com.example.qmsystest.blocked";
const std::string blockedExe = "qm-systest-blocked-exe";
const std::string trackedBundleId = "com.example.qmsystest.tracked";

fs::path makeExecutable(const std::string &name) {
  fs::create_directories("/run/qm-systest-bin");
  const fs::path executable = fs::path("/run/qm-systest-bin") / name;
  fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
  return executable;
}

json frame(const std::vector<std::string> &blockedApps) {
  json body = fakes::FakeBackend::defaultBlockingState();
  body["blocked_apps"] = blockedApps;
  body["auto_track_apps"] = {trackedBundleId};
  return body;
}

bool stateBlocks(const std::vector<std::string> &apps) {
  const auto text = readText(statePath);
  const auto state = text ? BlockingState::decode(*text) : std::nullopt;
  return state && state->lastSync && state->blockedApps == apps;
}

bool logHas(const std::string &text) {
  const auto log = readText(logPath);
  return log && log->find(text) != std::string::npos;
}

class AppKillTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    backend = std::make_unique<fakes::FakeBackend>();
    fs::create_directories(stateDir);
    BlockingState state;
    state.authToken = "system-test-token";
    state.deviceId = "system-test-device";
    state.shouldBlock = false;
    state.energy = 10;
    ASSERT_TRUE(BlockingState::writeChecked(state, statePath.string()));
  }

  bool inside = false;
  std::unique_ptr<fakes::FakeBackend> backend;
};

TEST_F(AppKillTest, KillsListedAppsWithinTwoTicksAndSparesTheRest) {
  if (!inside) {
    return;
  }
  const auto bundled = makeApp("QmSysTestBlocked.app", blockedBundleId, "qm-systest-bundled");
  const auto tracked = makeApp("QmSysTestTracked.app", trackedBundleId, "qm-systest-tracked");
  const auto plain = makeExecutable(blockedExe);
  const std::vector<std::string> blocked = {blockedBundleId, blockedExe};
  backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::json(frame(blocked)));
  // The tracked app runs in a metered session without a budget end.
  backend->on("POST", "/tasks/auto-track/",
              fakes::FakeReply::json({{"session_id", "kill-test-session"}}));

  AppProcess bundledApp(bundled);
  AppProcess plainApp(plain);
  AppProcess trackedApp(tracked);
  {
    DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());
    ASSERT_TRUE(waitFor(20, [&] { return stateBlocks(blocked); }))
        << readText(logPath).value_or("(no log)");
    // Two ticks of 2 s, and a little for the scan itself.
    EXPECT_TRUE(waitFor(4.5, [&] { return bundledApp.killed() && plainApp.killed(); }))
        << readText(logPath).value_or("(no log)");
    EXPECT_TRUE(logHas("AppKillEnforcer[blacklist]: killing " + blockedBundleId + " (pid " +
                       std::to_string(bundledApp.pid()) + ", innermost " + blockedBundleId +
                       ", exe qm-systest-bundled)"));
    EXPECT_TRUE(logHas("AppKillEnforcer[blacklist]: killing " + blockedExe + " (pid " +
                       std::to_string(plainApp.pid()) + ", innermost " + blockedExe + ", exe " +
                       blockedExe + ")"));
    EXPECT_FALSE(trackedApp.ended());
  }

  // The backend lifts the block; the next daemon's start-up poll takes it.
  backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::json(frame({})));
  DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());
  ASSERT_TRUE(waitFor(20, [&] { return stateBlocks({}); }))
      << readText(logPath).value_or("(no log)");
  AppProcess bundledAgain(bundled);
  AppProcess plainAgain(plain);
  EXPECT_FALSE(waitFor(5, [&] { return bundledAgain.ended() || plainAgain.ended(); }))
      << readText(logPath).value_or("(no log)");
  EXPECT_FALSE(trackedApp.ended());
}

} // namespace
} // namespace qm
