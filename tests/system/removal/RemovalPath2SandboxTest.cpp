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
#include "system/removal/RemovalSandbox.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm {
namespace {

using fakes::FakeBackend;
using fakes::FakeReply;
using fakes::RecordedRequest;
using nlohmann::json;
using testing::readText;
using testing::waitFor;
using namespace testing::removal;

constexpr const char *token = "path2-test-token";
const fs::path noticeLog = work / "runuser.log";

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
  const auto text = readText(statePath);
  return text ? BlockingState::decode(*text) : std::nullopt;
}

bool logHas(const std::string &part) {
  return readText(daemonLog).value_or("").find(part) != std::string::npos;
}

class RemovalPath2SandboxTest : public PrivateRemovalSandboxTest {
protected:
  void prepareInside() override {
    // Ada is at the screen; her notices are recorded, not shown.
    ASSERT_NO_FATAL_FAILURE(plantConsoleUserAda());

    // An enrolled, signed-in device whose policy is synced.
    BlockingState state;
    state.authToken = token;
    state.deviceId = "device-1";
    state.lastSync = static_cast<double>(std::time(nullptr)) - 60;
    seededState(state);
    ASSERT_NO_FATAL_FAILURE(plantEnrolledState(state));

    backend.serveActiveAccount(FakeBackend::defaultBlockingState());
    backend.on("GET", pendingActionsPath + "applied-device/", FakeReply::json(json::array()));
    // The pending feed lists whatever the daemon's request created.
    backend.respond("GET", pendingActionsPath, [this](const RecordedRequest &) {
      return FakeReply::json(listed ? json::array({pendingRow(41, "app_missing")}) : json::array());
    });
  }

  // What a test adds to the device's state before the daemon starts.
  virtual void seededState(BlockingState &) {}

  // The backend takes the daemon's request as row 41 and lists it from then on.
  void acceptTheRemovalRequest() {
    backend.respond("POST", pendingActionsPath, [this](const RecordedRequest &) {
      listed = true;
      return FakeReply::json(pendingRow(41, "app_missing"), 201);
    });
  }

  void deleteTheApp() { fs::remove_all(testing::kAppStandInBundle); }

  // The daemon with the app installed, once it serves its socket.
  std::unique_ptr<testing::DaemonProcess> startDaemon() {
    auto daemon = std::make_unique<testing::DaemonProcess>(QM_DAEMON_PATH, backend.baseURL());
    EXPECT_TRUE(socketServed());
    return daemon;
  }

  FakeBackend backend;
  std::atomic<bool> listed = false;
};

TEST_F(RemovalPath2SandboxTest, ADeletedAppQueuesOneRemovalAndTellsTheUserOnce) {
  if (!inside) {
    return;
  }
  acceptTheRemovalRequest();
  const auto daemon = startDaemon();
  deleteTheApp();

  // Within the 10 s grace and a little more.
  ASSERT_TRUE(waitFor(30, [] { return !notices().empty(); })) << daemonLogText();
  const auto posted = requests(backend, "POST", pendingActionsPath);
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
    return requests(backend, "POST", pendingActionsPath).size() > 1 || notices().size() > 1;
  }));
}

TEST_F(RemovalPath2SandboxTest, ARefusedRequestOnlyTellsTheUserAndIsNotRepeated) {
  if (!inside) {
    return;
  }
  backend.on("POST", pendingActionsPath, FakeReply::json({{"detail", "Not allowed."}}, 400));
  const auto daemon = startDaemon();
  deleteTheApp();

  ASSERT_TRUE(waitFor(30, [] { return !notices().empty(); })) << daemonLogText();
  EXPECT_TRUE(
      logHas("path 2: the app is gone but this computer cannot queue its removal (rejected); "
             "blocking stays on"))
      << daemonLogText();
  EXPECT_EQ(requests(backend, "POST", pendingActionsPath).size(), 1u);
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
    return requests(backend, "POST", pendingActionsPath).size() > 1 || notices().size() > 1;
  }));
}

TEST_F(RemovalPath2SandboxTest, ReinstallingTheAppCancelsTheRemovalItsAbsenceQueued) {
  if (!inside) {
    return;
  }
  acceptTheRemovalRequest();
  backend.respond("DELETE", pendingActionsPath + "41/", [this](const RecordedRequest &) {
    listed = false;
    return FakeReply::json(json::object(), 200);
  });
  const auto daemon = startDaemon();
  deleteTheApp();
  ASSERT_TRUE(waitFor(30, [] {
    const auto state = stateOnDisk();
    return state && state->removalPending;
  })) << daemonLogText();

  ASSERT_TRUE(testing::installAppStandIn());
  ASSERT_TRUE(waitFor(20, [] {
    const auto state = stateOnDisk();
    return state && !state->removalPending;
  })) << daemonLogText();
  EXPECT_EQ(requests(backend, "DELETE", pendingActionsPath + "41/").size(), 1u);
  EXPECT_TRUE(waitFor(5, [] { return logHas("the app is back: cancelled the path-2 removal 41"); })) << daemonLogText();
  EXPECT_EQ(requests(backend, "POST", pendingActionsPath).size(), 1u);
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
  backend.respond("GET", pendingActionsPath, [](const RecordedRequest &) {
    return FakeReply::json(json::array({pendingRow(51, "in_app")}));
  });
  const auto daemon = startDaemon();
  deleteTheApp();
  // The app is gone: the pending removal only needs its notice.
  ASSERT_TRUE(waitFor(30, [] { return !notices().empty(); })) << daemonLogText();
  EXPECT_TRUE(requests(backend, "POST", pendingActionsPath).empty());

  ASSERT_TRUE(testing::installAppStandIn());
  EXPECT_FALSE(waitFor(
      3, [this] { return !requests(backend, "DELETE", pendingActionsPath + "51/").empty(); }));
  const auto state = stateOnDisk();
  ASSERT_TRUE(state && state->removalPending);
  EXPECT_EQ(state->removalPending->actionId, 51);
}

} // namespace
} // namespace qm
