// The app's filter-health report against the real daemon in the sandbox: an
// installed app's reports are accepted in order, and a repeated one is older;
// a report that the filter is on while its service is stopped and its rules
// are gone leaves the daemon's view at off, and the lock-in reporter does not
// report the filter on; once the installed filter is stopped, a report that
// it is on is soon served as off.

#include "base/json/Json.h"
#include "daemon/core/BlockingState.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/FilterOnRequest.h"
#include "support/SandboxedTest.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char *innerVariable = "QM_FILTER_REPORT_TEST_INNER";
const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";
// The app's install path, and the native host's: a team program that is not
// the app.
const fs::path installedApp = "/usr/bin/quillmarch-app";
const fs::path installedHost = "/usr/libexec/quillmarch/quillmarch-native-host";

// The sandbox shares the host's /usr: an overlay whose upper layer is on the
// sandbox's /run tmpfs takes the installed copies, so the host's folders are
// never written.
bool writableOverlay(const fs::path &folder) {
  const fs::path layer = "/run/qm-overlay" / folder.relative_path();
  fs::create_directories(layer / "upper");
  fs::create_directories(layer / "work");
  const std::string options = "lowerdir=" + folder.string() +
                              ",upperdir=" + (layer / "upper").string() +
                              ",workdir=" + (layer / "work").string();
  return ::mount("qm-overlay", folder.c_str(), "overlay", 0, options.c_str()) == 0;
}

bool logHas(const std::string &text) {
  const auto log = testing::readText(logPath);
  return log && log->find(text) != std::string::npos;
}

TEST(FilterHealthReportTest, TheDaemonAcceptsTheAppsReportsInOrder) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(writableOverlay("/usr/bin"));
  ASSERT_TRUE(writableOverlay("/usr/libexec"));
  for (const fs::path &path : {installedApp, installedHost}) {
    fs::create_directories(path.parent_path());
    fs::copy_file(QM_FILTER_REPORT_PROBE_PATH, path);
    fs::permissions(path, fs::perms(0755));
  }

  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));

  // Another program of the system gets its status once the daemon has one,
  // but its report is dropped (and so cannot disturb the app's order).
  const auto fromHost = [] {
    return testing::runCommand({installedHost.string(), socketPath}).output;
  };
  EXPECT_TRUE(testing::waitFor(20, [&] {
    return fromHost() == "untrusted\nuntrusted\nuntrusted\n";
  })) << fromHost();
  EXPECT_EQ(testing::runCommand({installedApp.string(), socketPath}).output,
            "accepted\naccepted\nignored: older\n");
}

TEST(FilterHealthReportTest, AForgedOnWhileTheFilterIsStoppedIsNeitherServedNorReported) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  // What the app's user can make the app say: anything (a preload, a copy
  // that says what it is told). The program at the app's path here does.
  ASSERT_TRUE(writableOverlay("/usr/bin"));
  fs::copy_file(QM_CONTROL_CLIENT_PATH, installedApp);
  fs::permissions(installedApp, fs::perms(0755));
  // An account, so that the lock-in reporter reports. No filter runs: its
  // unit is not active (no service manager answers for it) and no rules of
  // its are in this sandbox's tables.
  const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
  fs::create_directories(stateDir);
  BlockingState state;
  state.authToken = "system-test-token";
  state.deviceId = "system-test-device";
  ASSERT_TRUE(BlockingState::writeChecked(state, (stateDir / "state.json").string()));
  ASSERT_NE(testing::runCommand(
                {"/usr/sbin/iptables", "-w", "-t", "mangle", "-C", "OUTPUT", "-j", "sievelark-out"})
                .exitStatus,
            0);

  const std::string observations = "/tasks/lock-in/observations/";
  fakes::FakeBackend backend;
  backend.on("POST", "/tasks/lock-in/heartbeat/", fakes::FakeReply::json(json::Json::object()));
  backend.on("POST", observations, fakes::FakeReply::json(json::Json::object()));
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));

  // The app's poll, forged on every time, until the reporter's first report
  // (20 s after the start) has gone out with the report still fresh.
  std::uint64_t sent = 0;
  std::vector<std::string> views;
  const bool reported = testing::waitFor(60, [&] {
    const std::string request = testing::filterOnRequest(sent);
    sent = json::parse(request)->at("filter_health").at("sent_at_ns").get<std::uint64_t>();
    const auto reply =
        json::parse(testing::runCommand({installedApp.string(), socketPath, request}).output);
    if (reply && reply->is_object()) {
      EXPECT_EQ(reply->value("filter_health_result", ""), "accepted") << reply->dump();
      views.push_back(reply->contains("filter_health")
                          ? (*reply)["filter_health"].value("state", "(no state)")
                          : "(none)");
    }
    return !backend.requestsTo(observations).empty();
  });
  ASSERT_TRUE(reported) << testing::readText(logPath).value_or("(no log)");
  ASSERT_FALSE(views.empty());
  for (const auto &view : views) {
    EXPECT_EQ(view, "off");
  }
  for (const auto &request : backend.requestsTo(observations)) {
    EXPECT_NE(request.body.find("blocking_service"), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find("content_filter"), std::string::npos) << request.body;
  }
}

// The system as installed, its filter running under the service manager,
// and the app's file made to say what it is told. Reported on while the
// filter runs, then stopped by root, the forged "on" is served as off
// within 35 s, however often the app keeps reporting it. No account is
// signed in, so the lock-in reporter takes no look of its own.
TEST(FilterHealthReportTest, AForgedOnIsServedAsOffSoonAfterRootStopsTheFilter) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_FILTER_REPORT_STOP_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const std::string steps = std::string(QM_SOURCE_DIR) + "/tests/support/sandbox-system.sh";
  fakes::FakeBackend backend;
  const auto up =
      testing::runCommand({"bash", "-c",
                           ". \"$0\" && qm_private_system_folders && qm_stand_in_internet " +
                               testing::shellQuoted(QM_STAND_IN_SERVERS) + " && qm_backend_url " +
                               testing::shellQuoted(backend.baseURL()) + " && qm_install " +
                               testing::shellQuoted(QM_BUILD_DIR),
                           steps});
  ASSERT_EQ(up.exitStatus, 0) << up.output;
  const fs::path app = "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app";
  const std::string socket = "/var/run/com.corvanta.daemon.sock";
  const fs::path daemonLog = "/var/log/quillmarch-daemon.log";
  fs::remove(app);
  fs::copy_file(QM_CONTROL_CLIENT_PATH, app);
  fs::permissions(app, fs::perms(0755));

  std::uint64_t sent = 0;
  const auto servedForForgedOn = [&] {
    const std::string request = testing::filterOnRequest(sent);
    sent = json::parse(request)->at("filter_health").at("sent_at_ns").get<std::uint64_t>();
    const auto reply = json::parse(testing::runCommand({app.string(), socket, request}).output);
    return reply && reply->is_object() && reply->contains("filter_health")
               ? (*reply)["filter_health"].value("state", "(no state)")
               : std::string("(none)");
  };
  ASSERT_TRUE(testing::waitFor(60, [&] { return servedForForgedOn() == "on"; }))
      << testing::readText(daemonLog).value_or("(no log)");

  ASSERT_EQ(testing::runCommand({"systemctl", "disable", "--now", "--",
                                 "com.corvanta.QuillmarchMac.Sievelark.service"})
                .exitStatus,
            0);
  const auto stopped = std::chrono::steady_clock::now();
  std::string served;
  EXPECT_TRUE(testing::waitFor(35,
                               [&] {
                                 served = servedForForgedOn();
                                 return served == "off";
                               }))
      << "still served " << served << " "
      << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count()
      << " s after the stop";
}

} // namespace
} // namespace qm
