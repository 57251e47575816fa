// The real daemon inside the sandbox acting on the app's disappearance: the
// app stand-in's folder deleted from /Applications leads to one
// "app_missing" request and one notice to the console user; a refused request
// only tells the user; putting the app back withdraws the removal it queued,
// never one the user asked for in the app. Notices go through a recording
// stand-in for runuser; the console user's session is planted where logind
// keeps it.

#include "daemon/core/BlockingState.h"
#include "daemon/core/RemovalOwner.h"
#include "support/AppStandIn.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using fakes::FakeBackend;
using fakes::FakeReply;
using fakes::RecordedRequest;
using nlohmann::json;
using testing::readText;
using testing::waitFor;

constexpr const char *innerVariable = "QM_REMOVAL_PATH2_TEST_INNER";
constexpr const char *token = "path2-test-token";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";
const fs::path work = "/run/path2-test";
const fs::path noticeLog = work / "runuser.log";
const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";
const std::string pendingActions = "/tasks/block-lists/pending-actions/";

void plant(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void bindOver(const fs::path &target, const fs::path &source) {
  ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
}

std::string isoIn(double seconds) {
  const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

json pendingRow(std::int64_t id, const std::string &origin) {
  json row = {{"id", id}, {"action_type", "delete_daemon"}, {"status", "pending"}};
  row["this_device"] = true;
  row["origin"] = origin;
  row["expires_at"] = isoIn(3600);
  row["remaining_seconds"] = 3600;
  return row;
}

std::vector<RecordedRequest> requests(const FakeBackend &backend, const std::string &method,
                                      const std::string &path) {
  std::vector<RecordedRequest> found;
  for (auto &request : backend.requestsTo(path)) {
    if (request.method == method) {
      found.push_back(std::move(request));
    }
  }
  return found;
}

std::vector<std::string> notices() {
  std::vector<std::string> lines;
  std::ifstream in(noticeLog);
  for (std::string line; std::getline(in, line);) {
    if (line.find("notify-send") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::optional<BlockingState> stateOnDisk() {
  const auto text = readText(stateDir / "state.json");
  return text ? BlockingState::decode(*text) : std::nullopt;
}

bool logHas(const std::string &part) {
  return readText(logPath).value_or("").find(part) != std::string::npos;
}

class RemovalPath2SandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    for (const char *folder : {"/etc/systemd/system", "/home"}) {
      ASSERT_EQ(::mount("qm-test", folder, "tmpfs", 0, "mode=0755"), 0) << folder;
    }
    fs::create_directories(work);
    // Ada is at the screen; her notices are recorded, not shown.
    plant(work / "passwd", "root:x:0:0:root:/root:/bin/sh\n"
                           "ada:x:1000:1000:Ada:/home/ada:/bin/sh\n");
    plant(work / "group", "root:x:0:\nada:x:1000:\n");
    bindOver("/etc/passwd", work / "passwd");
    bindOver("/etc/group", work / "group");
    fs::create_directories("/home/ada");
    ::chown("/home/ada", 1000, 1000);
    plant("/run/systemd/seats/seat0", "ACTIVE=c1\n");
    plant("/run/systemd/sessions/c1", "UID=1000\nCLASS=user\nTYPE=x11\n");
    plant(work / "runuser.sh", "#!/bin/sh\necho \"$*\" >> " + noticeLog.string() + "\n");
    fs::permissions(work / "runuser.sh", fs::perms(0755));
    bindOver("/usr/sbin/runuser", work / "runuser.sh");

    // An enrolled, signed-in device whose policy is synced.
    BlockingState state;
    state.authToken = token;
    state.deviceId = "device-1";
    state.lastSync = static_cast<double>(std::time(nullptr)) - 60;
    seededState(state);
    fs::create_directories(stateDir);
    ASSERT_TRUE(BlockingState::writeChecked(state, (stateDir / "state.json").string()));
    plant(stateDir / "enrolled", "");

    backend.serveActiveAccount(FakeBackend::defaultBlockingState());
    backend.on("GET", pendingActions + "applied-device/", FakeReply::json(json::array()));
    // The pending feed lists whatever the daemon's request created.
    backend.respond("GET", pendingActions, [this](const RecordedRequest &) {
      return FakeReply::json(listed ? json::array({pendingRow(41, "app_missing")}) : json::array());
    });
  }

  // What a test adds to the device's state before the daemon starts.
  virtual void seededState(BlockingState &) {}

  void deleteTheApp() { fs::remove_all(testing::kAppStandInBundle); }

  // The daemon with the app installed, once it serves its socket.
  std::unique_ptr<testing::DaemonProcess> startDaemon() {
    auto daemon = std::make_unique<testing::DaemonProcess>(QM_DAEMON_PATH, backend.baseURL());
    EXPECT_TRUE(waitFor(20, [] { return fs::exists(socketPath); }));
    return daemon;
  }

  std::string daemonLog() const { return readText(logPath).value_or("(no log)"); }

  bool inside = false;
  FakeBackend backend;
  std::atomic<bool> listed = false;
};

TEST_F(RemovalPath2SandboxTest, ADeletedAppQueuesOneRemovalAndTellsTheUserOnce) {
  if (!inside) {
    return;
  }
  backend.respond("POST", pendingActions, [this](const RecordedRequest &) {
    listed = true;
    return FakeReply::json(pendingRow(41, "app_missing"), 201);
  });
  const auto daemon = startDaemon();
  deleteTheApp();

  // Within the 10 s grace and a little more.
  ASSERT_TRUE(waitFor(30, [] { return !notices().empty(); })) << daemonLog();
  const auto posted = requests(backend, "POST", pendingActions);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body)["payload"]["origin"], "app_missing");
  EXPECT_EQ(posted[0].header("Authorization"), std::string("Token ") + token);
  ASSERT_TRUE(waitFor(5, [] {
    const auto state = stateOnDisk();
    return state && state->removalPath2 && state->removalPath2->queuedNotified;
  }));
  const auto state = stateOnDisk();
  ASSERT_TRUE(state->removalPending);
  EXPECT_EQ(state->removalPending->actionId, 41);
  EXPECT_EQ(state->removalPending->origin, "app_missing");
  EXPECT_EQ(*state->removalPath2->queuedNotified, std::vector<std::string>{"41:1000"});
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_NE(notices()[0].find("-u ada"), std::string::npos) << notices()[0];

  // More folder events while the app stays gone: no second request or notice.
  fs::create_directories("/Applications/Other.app");
  fs::remove_all("/Applications/Other.app");
  EXPECT_FALSE(waitFor(3, [this] {
    return requests(backend, "POST", pendingActions).size() > 1 || notices().size() > 1;
  }));
}

TEST_F(RemovalPath2SandboxTest, ARefusedRequestOnlyTellsTheUserAndIsNotRepeated) {
  if (!inside) {
    return;
  }
  backend.on("POST", pendingActions, FakeReply::json({{"detail", "Not allowed."}}, 400));
  const auto daemon = startDaemon();
  deleteTheApp();

  ASSERT_TRUE(waitFor(30, [] { return !notices().empty(); })) << daemonLog();
  EXPECT_TRUE(logHas("path 2: the app is gone but this Mac cannot queue its removal (rejected); "
                     "blocking stays on"))
      << daemonLog();
  EXPECT_EQ(requests(backend, "POST", pendingActions).size(), 1u);
  ASSERT_TRUE(waitFor(5, [] {
    const auto state = stateOnDisk();
    return state && state->removalPath2 && state->removalPath2->q2aNotified;
  }));
  const auto state = stateOnDisk();
  EXPECT_FALSE(state->removalPending);
  EXPECT_TRUE(state->removalPath2->q2aNotified->contains("1000"));

  fs::create_directories("/Applications/Other.app");
  fs::remove_all("/Applications/Other.app");
  EXPECT_FALSE(waitFor(3, [this] {
    return requests(backend, "POST", pendingActions).size() > 1 || notices().size() > 1;
  }));
}

TEST_F(RemovalPath2SandboxTest, ReinstallingTheAppCancelsTheRemovalItsAbsenceQueued) {
  if (!inside) {
    return;
  }
  backend.respond("POST", pendingActions, [this](const RecordedRequest &) {
    listed = true;
    return FakeReply::json(pendingRow(41, "app_missing"), 201);
  });
  backend.respond("DELETE", pendingActions + "41/", [this](const RecordedRequest &) {
    listed = false;
    return FakeReply::json(json::object(), 200);
  });
  const auto daemon = startDaemon();
  deleteTheApp();
  ASSERT_TRUE(waitFor(30, [] {
    const auto state = stateOnDisk();
    return state && state->removalPending;
  })) << daemonLog();

  ASSERT_TRUE(testing::installAppStandIn());
  ASSERT_TRUE(waitFor(20, [] {
    const auto state = stateOnDisk();
    return state && !state->removalPending;
  })) << daemonLog();
  EXPECT_EQ(requests(backend, "DELETE", pendingActions + "41/").size(), 1u);
  EXPECT_TRUE(logHas("the app is back: cancelled the path-2 removal 41")) << daemonLog();
  EXPECT_EQ(requests(backend, "POST", pendingActions).size(), 1u);
}

// The user asked for this removal in the app before deleting it.
class RemovalPath2InAppSandboxTest : public RemovalPath2SandboxTest {
protected:
  void seededState(BlockingState &state) override {
    state.removalPending = RemovalPendingState{51, "in_app", std::time(nullptr) + 3600.0,
                                               RemovalOwner::fingerprint(token)};
  }
};

TEST_F(RemovalPath2InAppSandboxTest, ReinstallingTheAppNeverCancelsARemovalAskedForInTheApp) {
  if (!inside) {
    return;
  }
  backend.respond("GET", pendingActions, [](const RecordedRequest &) {
    return FakeReply::json(json::array({pendingRow(51, "in_app")}));
  });
  const auto daemon = startDaemon();
  deleteTheApp();
  // The app is gone: the pending removal only needs its notice.
  ASSERT_TRUE(waitFor(30, [] { return !notices().empty(); })) << daemonLog();
  EXPECT_TRUE(requests(backend, "POST", pendingActions).empty());

  ASSERT_TRUE(testing::installAppStandIn());
  EXPECT_FALSE(
      waitFor(3, [this] { return !requests(backend, "DELETE", pendingActions + "51/").empty(); }));
  const auto state = stateOnDisk();
  ASSERT_TRUE(state && state->removalPending);
  EXPECT_EQ(state->removalPending->actionId, 51);
}

} // namespace
} // namespace qm
