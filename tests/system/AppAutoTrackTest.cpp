// The real daemon metering a tracked app: a session opened at the fake
// backend when the app starts, the app left running through its budget, and
// killed with a CLOSE when the budget ends. The test re-runs itself inside
// the sandbox, whose PID namespace holds only this test, the daemon and the
// app it starts.

#include "daemon/core/BlockingState.h"
#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AppProcess;
using testing::DaemonProcess;
using testing::readText;
using testing::waitFor;

constexpr const char *innerVariable = "QM_APP_AUTO_TRACK_TEST_INNER";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path statePath = stateDir / "state.json";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";

const std::string trackedBundleId = "com.example.qmsystest.metered";
constexpr double budgetSeconds = 6;

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class AppAutoTrackTest : public ::testing::Test {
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

TEST_F(AppAutoTrackTest, MeteredAppLivesThroughItsBudgetAndIsKilledWithACloseAtItsEnd) {
  if (!inside) {
    return;
  }
  const auto executable =
      testing::makeApp("QmSysTestMetered.app", trackedBundleId, "qm-systest-metered");
  json frame = fakes::FakeBackend::defaultBlockingState();
  frame["auto_track_apps"] = {trackedBundleId};
  backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::json(frame));

  std::mutex mutex;
  std::optional<double> budgetEnd;
  backend->respond("POST", "/tasks/auto-track/", [&](const fakes::RecordedRequest &) {
    std::lock_guard lock(mutex);
    budgetEnd = wallNow() + budgetSeconds;
    return fakes::FakeReply::json(
        {{"session_id", "sys-session-1"}, {"auto_track_until_epoch", *budgetEnd}});
  });
  backend->on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json(json::object()));

  AppProcess app(executable);
  DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());
  const auto log = [] { return readText(logPath).value_or("(no log)"); };

  ASSERT_TRUE(backend->waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(20))) << log();
  const auto open = json::parse(backend->requestsTo("/tasks/auto-track/").at(0).body);
  EXPECT_EQ(open["app"], trackedBundleId);
  EXPECT_EQ(open["duration_seconds"], 0);
  EXPECT_EQ(open["platform"], "macos");
  EXPECT_EQ(open["open_request_id"].get<std::string>().size(), 36u);

  // The app lives while its budget lasts.
  EXPECT_FALSE(waitFor(budgetSeconds - 1.5, [&] { return app.ended(); })) << log();
  EXPECT_TRUE(backend->requestsTo("/tasks/auto-track/close/").empty());

  // The budget timer closes within about half a second of the end; the kill
  // scan follows.
  ASSERT_TRUE(backend->waitForRequests("/tasks/auto-track/close/", 1, std::chrono::seconds(6)))
      << log();
  EXPECT_TRUE(waitFor(5, [&] { return app.killed(); })) << log();
  const auto close = json::parse(backend->requestsTo("/tasks/auto-track/close/").at(0).body);
  EXPECT_EQ(close["session_id"], "sys-session-1");
  EXPECT_EQ(close["reason"], "device_confirmed");
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(budgetEnd);
    EXPECT_GE(close["reshield_at_epoch"].get<double>(), *budgetEnd);
    EXPECT_LE(close["reshield_at_epoch"].get<double>(), *budgetEnd + 3);
  }
  EXPECT_EQ(backend->requestsTo("/tasks/auto-track/").size(), 1u);
  EXPECT_NE(log().find("auto-track OPEN ok: " + trackedBundleId + " session=sys-session-1"),
            std::string::npos);
  EXPECT_NE(log().find("AppKillEnforcer[autoTrack]: killing " + trackedBundleId + " (pid " +
                       std::to_string(app.pid())),
            std::string::npos);
}

} // namespace
} // namespace qm
