// The real daemon metering a website a browser shows: the native host relays
// the browser's report over the control socket, the daemon opens a web
// session at the fake backend, and closes it once the browser says goodbye.

#include "support/DevDaemon.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::devDaemon::log;
using testing::devDaemon::socketPath;

constexpr const char *innerVariable = "QM_WEB_AUTO_TRACK_TEST_INNER";
// The native host's install path; its folder is a fresh tmpfs in the sandbox.
const fs::path installFolder = "/usr/libexec/quillmarch";
const fs::path nativeHost = installFolder / "quillmarch-native-host";
constexpr const char *domain = "video.example";

std::string send(const json &request) {
  return testing::runCommand({nativeHost.string(), socketPath, request.dump()}).output;
}

// Installs the control client as the native host and seeds the daemon's
// state: signed in, this device, not blocking.
void prepareDaemon() {
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, nativeHost));
  ASSERT_TRUE(testing::devDaemon::seed());
}

// The daemon listens on its socket and has polled the backend once.
bool daemonReady(fakes::FakeBackend &backend) {
  return testing::waitFor(20, testing::devDaemon::listening) &&
         backend.waitForRequests(fakes::FakeBackend::blockingStatePath, 1,
                                 std::chrono::seconds(20));
}

TEST(WebAutoTrackTest, ABrowserReportOpensASessionAndItsGoodbyeClosesIt) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  prepareDaemon();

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
  ASSERT_TRUE(daemonReady(backend)) << log();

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
  // The close may reach the backend before the line reaches the log.
  EXPECT_TRUE(testing::devDaemon::logShows(
      "metered_sensor_gone: armed maxSeq 1 (instance=system-test-browser)"))
      << log();
}

// A backend whose frames lag its OPENs: the first frame after an OPEN still
// shows the lease the daemon already holds (state_gen 5, no session), later
// ones list the open session at state_gen 6 until it is closed.
class LaggingLeaseBackend {
public:
  explicit LaggingLeaseBackend(std::optional<int> openStateGen) {
    backend.respond("GET", fakes::FakeBackend::blockingStatePath,
                    [this](const fakes::RecordedRequest &) {
                      std::lock_guard guard(lock);
                      return fakes::FakeReply::json(frameLocked());
                    });
    backend.respond("POST", "/tasks/auto-track/",
                    [this, openStateGen](const fakes::RecordedRequest &) {
                      std::lock_guard guard(lock);
                      openSession = "web-session-" + std::to_string(++opens);
                      framesSinceOpen = 0;
                      json answer = {{"session_id", *openSession},
                                     {"should_block", false},
                                     {"metered_should_serve", {domain}}};
                      if (openStateGen) {
                        answer["state_gen"] = *openStateGen;
                      }
                      return fakes::FakeReply::json(answer);
                    });
    backend.respond("POST", "/tasks/auto-track/close/", [this](const fakes::RecordedRequest &) {
      std::lock_guard guard(lock);
      openSession.reset();
      return fakes::FakeReply::json(json::object());
    });
  }

  fakes::FakeBackend backend;

private:
  json frameLocked() {
    json frame = fakes::FakeBackend::defaultBlockingState();
    frame["auto_track_domains"] = {domain};
    frame["web_metering_owner"] = "daemon";
    frame["metered_should_serve"] = {domain};
    frame["state_gen"] = 5;
    frame["active_sessions"] = json::array();
    if (openSession && framesSinceOpen++ > 0) {
      frame["state_gen"] = 6;
      frame["active_sessions"].push_back({{"id", *openSession},
                                          {"device_id", "system-test-device"},
                                          {"is_web", true},
                                          {"tracked_ref", domain},
                                          {"daemon_owned", true}});
    }
    return frame;
  }

  std::mutex lock;
  int opens = 0;
  std::optional<std::string> openSession;
  int framesSinceOpen = 0;
};

// One visit of a metered site, reported every second for 30 s, whose OPEN
// the lease the daemon holds cannot place: one session, closed once.
void meterOneVisit(std::optional<int> openStateGen) {
  prepareDaemon();
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  LaggingLeaseBackend lagging(openStateGen);
  fakes::FakeBackend &backend = lagging.backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(daemonReady(backend)) << log();

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int seq = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++seq;
    ASSERT_EQ(send({{"type", "metered_open_set"},
                    {"parents", {domain}},
                    {"seq", seq},
                    {"instance", "system-test-browser"},
                    {"query_ok", true}}),
              "{\"ok\":true}\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(backend.requestsTo("/tasks/auto-track/").size(), 1u) << log();
  EXPECT_TRUE(backend.requestsTo("/tasks/auto-track/close/").empty()) << log();
  // The backend's frames have listed the session by now (the 30 s poll).
  EXPECT_GE(backend.requestsTo(fakes::FakeBackend::blockingStatePath).size(), 3u);

  EXPECT_EQ(
      send({{"type", "metered_sensor_gone"}, {"instance", "system-test-browser"}, {"maxSeq", seq}}),
      "{\"ok\":true}\n");
  ASSERT_TRUE(backend.waitForRequests("/tasks/auto-track/close/", 1, std::chrono::seconds(20)))
      << log();
  const auto close = json::parse(backend.requestsTo("/tasks/auto-track/close/").at(0).body);
  EXPECT_EQ(close["session_id"], "web-session-1");
  EXPECT_EQ(backend.requestsTo("/tasks/auto-track/").size(), 1u);
  EXPECT_EQ(backend.requestsTo("/tasks/auto-track/close/").size(), 1u);
}

TEST(WebAutoTrackTest, AnOpenAnsweredWithoutStateGenIsOneSession) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (inside) {
    meterOneVisit(std::nullopt);
  }
}

TEST(WebAutoTrackTest, AnOpenAnsweredBelowTheAppliedLeaseIsOneSession) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (inside) {
    meterOneVisit(4);
  }
}

} // namespace
} // namespace qm
