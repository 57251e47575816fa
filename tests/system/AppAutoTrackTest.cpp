// The real daemon metering a tracked app, in the app-kill sandbox: a session
// opened at the fake backend when the app starts, the app left running
// through its budget, and killed with a CLOSE when the budget ends.

#include "support/AppKillSandbox.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/MeteredSessionGrants.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AppProcess;
using testing::MeteredSessionGrants;
using testing::waitFor;
using testing::wallNow;
using testing::devDaemon::log;
using testing::devDaemon::logHas;
using testing::hiddenRun::handed;
using testing::hiddenRun::loader;
using testing::hiddenRun::overlayOf;

using AppAutoTrackTest = testing::AppKillSandbox;

const std::string trackedBundleId = "com.example.qmsystest.metered";
constexpr double budgetSeconds = 6;
constexpr uid_t meteredUser = 1001;
constexpr uid_t otherUser = 1002;

// No session recorded, open or closing: the next start of the app meets a
// fresh evaluation.
bool noSessionRecorded() {
  const auto state = testing::devDaemon::synced();
  return state && state->autoTrackSessions.empty();
}

TEST_F(AppAutoTrackTest, MeteredAppLivesThroughItsBudgetAndIsKilledWithACloseAtItsEnd) {
  if (!inside) {
    return;
  }
  const auto executable =
      testing::makeApp("QmSysTestMetered.app", trackedBundleId, "qm-systest-metered");
  MeteredSessionGrants sessions(*backend, "sys-session", budgetSeconds);

  AppProcess app(executable);
  ASSERT_TRUE(startDaemonWith({.metered = {trackedBundleId}})) << log();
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
  const auto budgetEnd = sessions.lastBudgetEnd();
  ASSERT_TRUE(budgetEnd);
  EXPECT_GE(close["reshield_at_epoch"].get<double>(), *budgetEnd);
  EXPECT_LE(close["reshield_at_epoch"].get<double>(), *budgetEnd + 3);
  EXPECT_EQ(backend->requestsTo("/tasks/auto-track/").size(), 1u);
  EXPECT_NE(log().find("auto-track OPEN ok: " + trackedBundleId + " session=sys-session-1"),
            std::string::npos);
  EXPECT_NE(log().find("AppKillEnforcer[autoTrack]: killing " + trackedBundleId + " (pid " +
                       std::to_string(app.pid())),
            std::string::npos);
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
  testing::writeProgram(executable, "qm metered build 1");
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
  constexpr double routeBudget = 3;
  MeteredSessionGrants sessions(*backend, "copy-session", routeBudget);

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
  ASSERT_TRUE(startDaemonWith({.metered = {trackedBundleId}})) << log();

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
    ASSERT_TRUE(waitFor(3, [&] { return sessions.count() == static_cast<int>(opens); }))
        << what << "\n"
        << log();
    EXPECT_EQ(json::parse(backend->requestsTo("/tasks/auto-track/").back().body)["app"],
              trackedBundleId);
    const double end = sessions.lastBudgetEnd().value_or(0);
    // It lives while its budget lasts, and goes within 3 s of its end.
    EXPECT_FALSE(waitFor(end - wallNow() - 1, [&] { return app.ended(); })) << what << "\n"
                                                                            << log();
    EXPECT_TRUE(waitFor(std::max(end - wallNow(), 0.0) + 3, [&] { return app.killed(); }))
        << what << "\n"
        << log();
    EXPECT_TRUE(waitFor(5, [&] {
      return logHas("AppKillEnforcer[autoTrack]: killing " + trackedBundleId + " (pid " +
                    std::to_string(app.pid()) + ",");
    })) << what;
  }

  // With no session to be had, a copy is killed at once.
  sessions.refuse();
  ASSERT_TRUE(waitFor(10, noSessionRecorded)) << log();
  AppProcess refused({copy.string(), "600"}, meteredUser, home.string());
  EXPECT_TRUE(waitFor(3, [&] { return refused.killed(); })) << log();
  EXPECT_GT(backend->requestsTo("/tasks/auto-track/").size(), opens) << log();
  EXPECT_TRUE(testing::devDaemon::logShows("auto-track OPEN failed for " + trackedBundleId));

  for (auto &one : living) {
    EXPECT_FALSE(one->ended()) << log();
  }
  EXPECT_FALSE(daemon->endedWith());
}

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
  const std::string id = "org.example.PyTool";
  ASSERT_TRUE(testing::writeSystemEntries({{id, "python3 " + script.string()}}));
  MeteredSessionGrants sessions(*backend, "read-session", 600);
  ASSERT_TRUE(startDaemonWith({.metered = {id}})) << log();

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
