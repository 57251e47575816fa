// The real daemon metering a website a browser shows: the native host relays
// the browser's report over the control socket, the daemon opens a web
// session at the fake backend, and closes it once the browser says goodbye.

#include "daemon/core/BlockingState.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char *innerVariable = "QM_WEB_AUTO_TRACK_TEST_INNER";
const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";
// The native host's install path; its folder is a fresh tmpfs in the sandbox.
const fs::path installFolder = "/usr/libexec/quillmarch";
const fs::path nativeHost = installFolder / "quillmarch-native-host";
constexpr const char *domain = "video.example";

std::string send(const json &request) {
  return testing::runCommand({nativeHost.string(), socketPath, request.dump()}).output;
}

TEST(WebAutoTrackTest, ABrowserReportOpensASessionAndItsGoodbyeClosesIt) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, nativeHost));

  fs::create_directories(stateDir);
  BlockingState state;
  state.authToken = "system-test-token";
  state.deviceId = "system-test-device";
  state.shouldBlock = false;
  state.energy = 10;
  ASSERT_TRUE(BlockingState::writeChecked(state, (stateDir / "state.json").string()));

  fakes::FakeBackend backend;
  json frame = fakes::FakeBackend::defaultBlockingState();
  frame["auto_track_domains"] = {domain};
  frame["web_metering_owner"] = "daemon";
  frame["metered_should_serve"] = {domain};
  backend.on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(frame));
  backend.on("POST", "/tasks/auto-track/",
             fakes::FakeReply::json({{"session_id", "web-session-1"},
                                     {"should_block", false},
                                     {"metered_should_serve", {domain}},
                                     {"state_gen", 1}}));
  backend.on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json(json::object()));

  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  const auto log = [] { return testing::readText(logPath).value_or("(no log)"); };
  ASSERT_TRUE(testing::waitFor(
      20, [&] { return log().find("Listening on " + socketPath) != std::string::npos; }));
  ASSERT_TRUE(
      backend.waitForRequests(fakes::FakeBackend::blockingStatePath, 1, std::chrono::seconds(20)));

  EXPECT_EQ(send({{"type", "metered_open_set"},
                  {"parents", {"Video.Example"}},
                  {"seq", 1},
                  {"instance", "system-test-browser"},
                  {"query_ok", true}}),
            "{\"ok\":true}\n");
  ASSERT_TRUE(backend.waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(20))) << log();
  const auto open = json::parse(backend.requestsTo("/tasks/auto-track/").at(0).body);
  EXPECT_EQ(open["domain"], domain);
  EXPECT_EQ(open["duration_seconds"], 0);
  EXPECT_TRUE(backend.requestsTo("/tasks/auto-track/close/").empty());

  // A host name outside its ASCII form is refused before it reaches the engine.
  EXPECT_NE(send({{"type", "metered_open_set"}, {"parents", {"vidéo.example"}}, {"seq", 2}})
                .find("invalid report"),
            std::string::npos);

  EXPECT_EQ(
      send({{"type", "metered_sensor_gone"}, {"instance", "system-test-browser"}, {"maxSeq", 1}}),
      "{\"ok\":true}\n");
  ASSERT_TRUE(backend.waitForRequests("/tasks/auto-track/close/", 1, std::chrono::seconds(20)))
      << log();
  const auto close = json::parse(backend.requestsTo("/tasks/auto-track/close/").at(0).body);
  EXPECT_EQ(close["session_id"], "web-session-1");
  EXPECT_EQ(close["reason"], "device_confirmed");
  EXPECT_EQ(backend.requestsTo("/tasks/auto-track/").size(), 1u);
  EXPECT_NE(log().find("metered_sensor_gone: armed maxSeq 1 (instance=system-test-browser)"),
            std::string::npos);
}

} // namespace
} // namespace qm
