// The real daemon metering a tracked app: a session opened at the fake
// backend when the app starts, the app left running through its budget, and
// killed with a CLOSE when the budget ends. The test re-runs itself inside
// the sandbox, whose PID namespace holds only this test, the daemon and the
// app it starts.

#include "daemon/core/BlockingState.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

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

bool logHasText(const std::string &text) {
  const auto log = readText(logPath);
  return log && log->find(text) != std::string::npos;
}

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

namespace qm {
namespace {

constexpr uid_t meteredUser = 1001;
constexpr uid_t otherUser = 1002;
const std::string loader = "/lib64/ld-linux-x86-64.so.2";

// No session recorded, open or closing: the next start of the app meets a
// fresh evaluation.
bool noSessionRecorded() {
  const auto text = readText(statePath);
  const auto state = text ? BlockingState::decode(*text) : std::nullopt;
  return state && state->autoTrackSessions.empty();
}

// The command that mounts an overlay of `lower` on `folder`/ov/m in a user
// and mount namespace of its own and runs `run` from there.
std::vector<std::string> overlayOf(const fs::path &lower, const fs::path &folder,
                                   const std::string &run) {
  return {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
          "mount -t overlay o -o lowerdir=" + lower.string() + ",upperdir=" + folder.string() +
              "/ov/u,workdir=" + folder.string() + "/ov/w " + folder.string() + "/ov/m && exec " +
              folder.string() + "/ov/m/" + run};
}

// An ordinary user's copies, loader runs and overlays of the metered app are
// the app: each opens a session and is killed when its budget ends, or at once
// when no session can be opened. Root's and another user's processes of the
// system program the app was built from, reached the same ways, live
// throughout.
TEST_F(AppAutoTrackTest, AUsersCopiesLoaderRunsAndOverlaysOfTheMeteredAppAreMeteredAndKilled) {
  if (!inside) {
    return;
  }
  const auto executable =
      testing::makeApp("QmSysTestMetered.app", trackedBundleId, "qm-systest-metered");
  // Its own bytes: sleep with a trailer, so the system's sleep is not a copy.
  {
    std::ofstream out(executable, std::ios::binary | std::ios::trunc);
    out << std::ifstream("/bin/sleep", std::ios::binary).rdbuf() << "qm metered build 1\n";
  }
  testing::addLocalUser("qmkid", meteredUser);
  testing::addLocalUser("qmother", otherUser);
  const fs::path home = "/home/qmkid";
  const fs::path other = "/home/qmother";
  const fs::path copy = home / "mcopy";
  fs::copy_file(executable, copy);
  for (const fs::path &folder : {home, other}) {
    for (const char *layer : {"ov/u", "ov/w", "ov/m"}) {
      fs::create_directories(folder / layer);
    }
  }
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1001:1001", home.string()}).exitStatus, 0);
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1002:1002", other.string()}).exitStatus, 0);
  json frame = fakes::FakeBackend::defaultBlockingState();
  frame["auto_track_apps"] = {trackedBundleId};
  backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::json(frame));

  constexpr double routeBudget = 3;
  std::mutex mutex;
  bool grant = true;
  std::optional<double> budgetEnd;
  int sessions = 0;
  backend->respond("POST", "/tasks/auto-track/", [&](const fakes::RecordedRequest &) {
    std::lock_guard lock(mutex);
    if (!grant) {
      return fakes::FakeReply::json({{"detail", "no session"}}, 500);
    }
    budgetEnd = wallNow() + routeBudget;
    return fakes::FakeReply::json({{"session_id", "copy-session-" + std::to_string(++sessions)},
                                   {"auto_track_until_epoch", *budgetEnd}});
  });
  backend->on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json(json::object()));

  const auto handed = [](const std::string &run, const fs::path &file) {
    return std::vector<std::string>{"/bin/bash", "-c", "exec " + run + " 3<" + file.string()};
  };
  std::vector<std::unique_ptr<AppProcess>> living;
  for (const auto &argv : std::vector<std::vector<std::string>>{
           {"/usr/bin/sleep", "600"}, {loader, "/usr/bin/sleep", "600"}}) {
    living.push_back(std::make_unique<AppProcess>(argv));
    living.push_back(std::make_unique<AppProcess>(argv, otherUser, other.string()));
  }
  living.push_back(std::make_unique<AppProcess>(handed(loader + " /dev/fd/3 600", "/usr/bin/sleep"),
                                                otherUser, other.string()));
  living.push_back(std::make_unique<AppProcess>(overlayOf("/usr/bin", other, "sleep 600"),
                                                otherUser, other.string()));
  DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());
  const auto log = [] { return readText(logPath).value_or("(no log)"); };
  ASSERT_TRUE(waitFor(20, [] {
    const auto text = readText(statePath);
    const auto state = text ? BlockingState::decode(*text) : std::nullopt;
    return state && state->lastSync &&
           state->autoTrackApps == std::vector<std::string>{trackedBundleId};
  })) << log();

  const std::pair<const char *, std::vector<std::string>> routes[] = {
      {"a renamed copy", {copy.string(), "600"}},
      {"the app through the loader", {loader, executable.string(), "600"}},
      {"a copy through the loader", {loader, copy.string(), "600"}},
      {"the loader handed the app as a descriptor", handed(loader + " /dev/fd/3 600", executable)},
      {"the app on an overlay of the user's namespace",
       overlayOf(executable.parent_path(), home, "qm-systest-metered 600")},
  };
  std::size_t opens = 0;
  for (const auto &[what, argv] : routes) {
    ASSERT_TRUE(waitFor(10, noSessionRecorded)) << what << "\n" << log();
    AppProcess app(argv, meteredUser, home.string());
    ++opens;
    // The budget is this route's once the backend has answered its open.
    ASSERT_TRUE(waitFor(3,
                        [&] {
                          std::lock_guard lock(mutex);
                          return sessions == static_cast<int>(opens);
                        }))
        << what << "\n"
        << log();
    EXPECT_EQ(json::parse(backend->requestsTo("/tasks/auto-track/").back().body)["app"],
              trackedBundleId);
    double end = 0;
    {
      std::lock_guard lock(mutex);
      end = budgetEnd.value_or(0);
    }
    // It lives while its budget lasts, and goes within 3 s of its end.
    EXPECT_FALSE(waitFor(end - wallNow() - 1, [&] { return app.ended(); })) << what << "\n"
                                                                            << log();
    EXPECT_TRUE(waitFor(std::max(end - wallNow(), 0.0) + 3, [&] { return app.killed(); }))
        << what << "\n"
        << log();
    EXPECT_TRUE(waitFor(5, [&] {
      return logHasText("AppKillEnforcer[autoTrack]: killing " + trackedBundleId + " (pid " +
                        std::to_string(app.pid()) + ",");
    })) << what;
  }

  // With no session to be had, a copy is killed at once.
  {
    std::lock_guard lock(mutex);
    grant = false;
  }
  ASSERT_TRUE(waitFor(10, noSessionRecorded)) << log();
  AppProcess refused({copy.string(), "600"}, meteredUser, home.string());
  EXPECT_TRUE(waitFor(3, [&] { return refused.killed(); })) << log();
  EXPECT_GT(backend->requestsTo("/tasks/auto-track/").size(), opens) << log();
  EXPECT_TRUE(logHasText("auto-track OPEN failed for " + trackedBundleId));

  for (auto &one : living) {
    EXPECT_FALSE(one->ended()) << log();
  }
  EXPECT_FALSE(daemon.endedWith());
}

} // namespace
} // namespace qm

namespace qm {
namespace {

// A read is not a run: interpreters that only read a metered script (a
// language server, a backup), an ordinary account's and root's, open no
// session and spend nothing, while the script run opens one at once.
TEST_F(AppAutoTrackTest, InterpretersThatOnlyReadAMeteredScriptOpenNoSession) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", meteredUser);
  const fs::path script = "/run/qm-tools/tool.py";
  testing::writeOwned(script, "import time\ntime.sleep(600)\n", 0);
  ASSERT_EQ(::mount("qm-share", "/usr/local/share", "tmpfs", 0, "mode=0755"), 0);
  const std::string id = "org.example.PyTool";
  testing::writeOwned(
      "/usr/local/share/applications/" + id + ".desktop",
      "[Desktop Entry]\nType=Application\nName=Qm\nExec=python3 " + script.string() + "\n", 0);
  ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
  json frame = fakes::FakeBackend::defaultBlockingState();
  frame["auto_track_apps"] = {id};
  backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::json(frame));
  backend->respond("POST", "/tasks/auto-track/", [&](const fakes::RecordedRequest &) {
    return fakes::FakeReply::json(
        {{"session_id", "read-session"}, {"auto_track_until_epoch", wallNow() + 600}});
  });
  backend->on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json(json::object()));
  DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());
  const auto log = [] { return readText(logPath).value_or("(no log)"); };
  ASSERT_TRUE(waitFor(20, [&] {
    const auto text = readText(statePath);
    const auto state = text ? BlockingState::decode(*text) : std::nullopt;
    return state && state->lastSync && state->autoTrackApps == std::vector<std::string>{id};
  })) << log();

  // Each reads the script again and again, so that its reads fall after the
  // list's files are watched.
  const std::vector<std::string> reader = {"/usr/bin/python3", "-c",
                                           "import time\nwhile True:\n    open('" +
                                               script.string() +
                                               "').read()\n    time.sleep(0.2)\n"};
  AppProcess usersReader(reader, meteredUser, "/tmp");
  AppProcess rootsReader(reader);
  EXPECT_FALSE(backend->waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(8))) << log();
  EXPECT_FALSE(usersReader.ended());
  EXPECT_FALSE(rootsReader.ended());
  AppProcess run({"/usr/bin/python3", script.string()}, meteredUser, "/tmp");
  ASSERT_TRUE(backend->waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(5))) << log();
  EXPECT_EQ(backend->requestsTo("/tasks/auto-track/").size(), 1u);
}

} // namespace
} // namespace qm
