// The backend's removal feeds as the real daemon reads them inside the
// sandbox: a pending row becomes this device's pending record in state.json,
// an applied row of this installation is committed and carried out to the
// finisher, and an id on the never-commit record is neither adopted nor
// committed. The first tick reads both feeds at once, so no test waits for
// the daemon's timers.

#include "base/time/TimeFormat.h"
#include "daemon/core/BlockingState.h"
#include "daemon/core/RemovalOwner.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"
#include "system/removal/RemovalSandbox.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

using nlohmann::json;
using testing::readText;
using testing::waitFor;
using namespace testing::removal;

const std::string appliedFeedPath = pendingActionsPath + "applied-device/";
const std::string token = "feed-test-token";

double wallNow() { return static_cast<double>(std::time(nullptr)); }

// A "delete_daemon" row of this device as the backend lists it.
json feedRow(std::int64_t id, const std::string &status, std::optional<double> appliedAt) {
  json row{{"id", id},
           {"action_type", "delete_daemon"},
           {"status", status},
           {"this_device", true},
           {"device_acked_at", nullptr},
           {"origin", "in_app"},
           {"expires_at", timefmt::formatISO8601(wallNow() + 86400)},
           {"remaining_seconds", 86400}};
  if (appliedAt) {
    row["applied_at"] = timefmt::formatISO8601(*appliedAt);
  }
  return row;
}

std::optional<json> stateOnDisk() {
  const auto parsed = json::parse(readText(statePath).value_or(""), nullptr, false);
  return parsed.is_object() ? std::optional(parsed) : std::nullopt;
}

class RemovalFeedSandboxTest : public RemovalSandboxTest {
protected:
  // A signed-in device enrolled an hour ago (`enrolledAt`), whose never-commit record holds
  // `neverCommit` and whose backend lists `pending` and `applied` as its
  // removal feeds and settles every acknowledgement.
  void signedInWithFeeds(const std::set<std::int64_t> &neverCommit, const json &pending,
                         const json &applied) {
    installDaemon();
    BlockingState state;
    state.authToken = token;
    state.deviceId = "device-1";
    ASSERT_NO_FATAL_FAILURE(plantEnrolledState(state));
    const timespec times[2] = {{static_cast<std::time_t>(enrolledAt), 0},
                               {static_cast<std::time_t>(enrolledAt), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (stateDir / "enrolled").c_str(), times, 0), 0);
    plant(stateDir / "removal-never-commit.json",
          json{{"v", 1},
               {"actionIds", std::vector<std::int64_t>(neverCommit.begin(), neverCommit.end())}}
              .dump());
    backend = std::make_unique<fakes::FakeBackend>();
    backend->serveActiveAccount(fakes::FakeBackend::defaultBlockingState());
    backend->on("GET", pendingActionsPath, fakes::FakeReply::json(pending));
    backend->on("GET", appliedFeedPath, fakes::FakeReply::json(applied));
    for (const auto &row : applied) {
      backend->on("POST", ackPath(row["id"].get<std::int64_t>()),
                  fakes::FakeReply::json({{"closed_session_ids", json::array()}}));
    }
  }

  const double enrolledAt = wallNow() - 3600;
  std::unique_ptr<fakes::FakeBackend> backend;
};

TEST_F(RemovalFeedSandboxTest, APendingRowIsAdoptedIntoStateUnlessItIsNeverToBeCommitted) {
  if (!inside) {
    return;
  }
  // 40 is the smaller id, but this installation never commits it.
  const json pending = {feedRow(40, "pending", std::nullopt), feedRow(41, "pending", std::nullopt)};
  ASSERT_NO_FATAL_FAILURE(signedInWithFeeds({40}, pending, json::array()));
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());

  std::optional<json> state;
  ASSERT_TRUE(waitFor(20, [&] {
    state = stateOnDisk();
    return state && state->contains("removalPending");
  })) << daemonLogText();
  const json &record = (*state)["removalPending"];
  EXPECT_EQ(record["actionId"], 41);
  EXPECT_EQ(record["origin"], "in_app");
  EXPECT_EQ(record["owner"], RemovalOwner::fingerprint(token));
  EXPECT_EQ(record["expiresAt"], pending[1]["expires_at"]);
  // The line may reach the log after the state reaches the disk.
  EXPECT_TRUE(waitFor(10, [] {
    return daemonLogText().find("adopted the pending removal 41 (origin in_app) from the pending "
                                "feed") != std::string::npos;
  })) << daemonLogText();

  // The app sees it pending.
  json status;
  EXPECT_TRUE(waitFor(10, [&] {
    status = removalStatus();
    return status.is_object() && status["state"] == "pending";
  })) << status;
  EXPECT_EQ(status["action_id"], 41);
  EXPECT_FALSE(fs::exists(fs::symlink_status(markerPath)));
}

TEST_F(RemovalFeedSandboxTest, AnAppliedRowOfThisInstallIsCommittedAndCarriedOutToTheEnd) {
  if (!inside) {
    return;
  }
  // 40 was applied before this installation enrolled (an earlier one's), 41
  // is on the never-commit record, 42 is this installation's.
  const json applied = {feedRow(40, "applied", enrolledAt - 3600),
                        feedRow(41, "applied", wallNow() - 600),
                        feedRow(42, "applied", wallNow() - 600)};
  ASSERT_NO_FATAL_FAILURE(signedInWithFeeds({41}, json::array(), applied));
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());

  std::optional<json> committed;
  ASSERT_TRUE(waitFor(20, [&] { return (committed = markerOnDisk()).has_value(); }))
      << daemonLogText();
  EXPECT_EQ((*committed)["actionIds"], json::array({42}));
  EXPECT_EQ((*committed)["commitKind"], "applied");
  // The decisions that rest on the enrollment time name both times (read
  // now: the finisher removes the log).
  const std::string log = daemonLogText();
  const std::string enrolledText = timefmt::formatISO8601(enrolledAt);
  EXPECT_NE(log.find("feed row 42 applied at " + applied[2]["applied_at"].get<std::string>() +
                     ", this install enrolled at " + enrolledText + ": committed"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("feed row 40 applied at " + applied[0]["applied_at"].get<std::string>() +
                     ", this install enrolled at " + enrolledText + ": handed over"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("feed row 41 "), std::string::npos) << log;

  // The removal runs to its end: the finisher removes the service and leaves
  // only the empty filter state.
  EXPECT_TRUE(waitFor(60, [] { return !fs::exists(fs::symlink_status(markerPath)); }))
      << daemonLogText();
  EXPECT_TRUE(waitFor(30, [] { return !finisherRunning(); }));
  daemon.stop(SIGKILL);
  EXPECT_FALSE(fs::exists(installedDaemon));
  EXPECT_FALSE(fs::exists(unitFile));
  EXPECT_TRUE(onlyTheEmptyFilterStateLeft());

  // 42's teardown was acknowledged with the commit's time; 41 never was.
  const auto acks = backend->requestsTo(ackPath(42));
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(json::parse(acks.front().body)["commit_at_epoch"], (*committed)["commitAt"]);
  EXPECT_TRUE(backend->requestsTo(ackPath(41)).empty());
}

} // namespace
} // namespace qm
