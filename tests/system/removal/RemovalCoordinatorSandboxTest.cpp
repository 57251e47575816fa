// The real daemon carrying a committed removal to its end inside the
// sandbox: killed with SIGKILL when the marker first shows each checkpoint
// and started again, it always ends with the marker gone and only the EMPTY
// filter state left, and every acknowledgement of an id says the same. The
// finisher runs from its installed path over stand-ins for the service
// manager.

#include "daemon/core/BlockingState.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"
#include "system/removal/RemovalSandbox.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using nlohmann::json;
using testing::readText;
using testing::waitFor;
using namespace testing::removal;

const fs::path clientFolder = "/usr/libexec/quillmarch";
const fs::path installedClient = clientFolder / "quillmarch-native-host";

bool hasCheckpoint(const json &marker, const char *name) {
  return marker.contains("checkpoints") && marker["checkpoints"].contains(name);
}

// The checkpoints of one removal, in the order the daemon reaches them.
const std::vector<std::pair<std::string, std::function<bool(const json &)>>> &stages() {
  static const std::vector<std::pair<std::string, std::function<bool(const json &)>>> all = {
      {"created", [](const json &) { return true; }},
      {"flag set", [](const json &m) { return hasCheckpoint(m, "flagSet"); }},
      {"empty written", [](const json &m) { return hasCheckpoint(m, "emptyWritten"); }},
      {"teardown started", [](const json &m) { return hasCheckpoint(m, "teardownStarted"); }},
      {"settlement", [](const json &m) { return m.contains("settlement"); }},
      {"acks", [](const json &m) { return m.contains("acks") && !m["acks"].empty(); }},
      {"teardown verified", [](const json &m) { return hasCheckpoint(m, "teardownVerified"); }},
      {"lenient served", [](const json &m) { return hasCheckpoint(m, "lenientServed"); }},
      {"removing", [](const json &m) { return m.value("phase", "") == "removing"; }},
  };
  return all;
}

// The first stage the marker shows, counting a later stage as past it.
bool reached(const json &marker, std::size_t stage) {
  for (std::size_t later = stage; later < stages().size(); ++later) {
    if (stages()[later].second(marker)) {
      return true;
    }
  }
  return false;
}

class RemovalCoordinatorSandboxTest : public RemovalSandboxTest {
protected:
  // A committed removal of rows 41 and 42 as the commit left it, with a
  // credential and one app session for the acknowledgements to settle.
  void plantCommittedRemoval() {
    installDaemon();
    BlockingState state;
    state.authToken = "coordinator-test-token";
    state.deviceId = "device-1";
    AutoTrackSessionState session;
    session.bundleId = "com.example.game";
    session.sessionId = "session-9";
    session.deviceId = "device-1";
    state.autoTrackSessions.push_back(session);
    ASSERT_NO_FATAL_FAILURE(plantEnrolledState(state));
    // Committed 20 s ago: the lenient-serve window is already over.
    commitAt = static_cast<double>(std::time(nullptr)) - 20;
    plant(markerPath, json{{"v", 5},
                           {"flavour", "dev"},
                           {"phase", "committed"},
                           {"commitKind", "applied"},
                           {"actionIds", json::array({41, 42})},
                           {"commitAt", commitAt},
                           {"checkpoints", json::object()},
                           {"acks", json::object()}}
                          .dump());
  }

  double commitAt = 0;
};

TEST_F(RemovalCoordinatorSandboxTest, AKilledDaemonAlwaysFinishesTheRemovalTheSameWay) {
  if (!inside) {
    return;
  }
  for (std::size_t stage = 0; stage < stages().size(); ++stage) {
    SCOPED_TRACE(stages()[stage].first);
    plantCommittedRemoval();
    fakes::FakeBackend backend;
    for (const int id : {41, 42}) {
      backend.on("POST", ackPath(id),
                 fakes::FakeReply::json(
                     {{"closed_session_ids", json::array({"session-9"})}, {"replayed", false}}));
    }
    {
      testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
      bool seen = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!seen && std::chrono::steady_clock::now() < deadline) {
        const auto marker = markerOnDisk();
        seen = !marker || reached(*marker, stage);
        if (!seen) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      EXPECT_TRUE(seen);
      daemon.stop(SIGKILL);
    }
    EXPECT_TRUE(waitFor(30, [] { return !finisherRunning(); }));
    // A removal the finisher completed leaves nothing to start again.
    if (fs::exists(fs::symlink_status(markerPath))) {
      testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
      EXPECT_TRUE(waitFor(60, [] { return !fs::exists(fs::symlink_status(markerPath)); }))
          << daemonLogText();
      EXPECT_TRUE(waitFor(30, [] { return !finisherRunning(); }));
      daemon.stop(SIGKILL);
    }
    EXPECT_TRUE(onlyTheEmptyFilterStateLeft());
    for (const int id : {41, 42}) {
      const auto acks = backend.requestsTo(ackPath(id));
      EXPECT_FALSE(acks.empty()) << id;
      for (const auto &ack : acks) {
        EXPECT_EQ(json::parse(ack.body), (json{{"commit_at_epoch", commitAt},
                                               {"session_ids", json::array({"session-9"})}}))
            << id;
      }
    }
  }
}

TEST_F(RemovalCoordinatorSandboxTest, EachDaemonLaunchStampsItsOwnRemovalStatus) {
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installOnFreshFolder(QM_CONTROL_CLIENT_PATH, installedClient));
  fs::create_directories(stateDir);
  fakes::FakeBackend backend;
  std::vector<json> seen;
  for (int launch = 0; launch < 2; ++launch) {
    testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
    ASSERT_TRUE(socketServed());
    json first;
    ASSERT_TRUE(waitFor(10, [&] { return (first = removalStatus(installedClient)).is_object(); }));
    const json second = removalStatus(installedClient);
    EXPECT_EQ(first["state"], "none");
    EXPECT_EQ(first["action_id"], nullptr);
    EXPECT_FALSE(first.contains("finishing_by"));
    EXPECT_EQ(second["launch"], first["launch"]);
    EXPECT_EQ(second["seq"].get<std::uint64_t>(), first["seq"].get<std::uint64_t>() + 1);
    seen.push_back(first);
  }
  EXPECT_NE(seen[1]["launch"], seen[0]["launch"]);
  EXPECT_GT(seen[1]["launch_order"].get<std::uint64_t>(),
            seen[0]["launch_order"].get<std::uint64_t>());
  EXPECT_EQ(seen[0]["seq"], 1);
  EXPECT_EQ(seen[1]["seq"], 1);
}

} // namespace
} // namespace qm
