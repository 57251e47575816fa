// Two people at one seat, by fast user switching, and the real daemon killing
// a blocked program each of them runs: a kill is told (the status reply's
// "pending_app_rejections") to the account whose process it was, and to no
// other, whoever is in front when it happens or when the status is asked. In
// the app-kill sandbox.

#include "support/AppKillSandbox.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::devDaemon::log;
using testing::devDaemon::socketPath;

using KillNoticeAccountsTest = testing::AppKillSandbox;

// A program of the system's own team, as the app is to the daemon.
const fs::path teamClient = "/usr/libexec/quillmarch/sievelark";
const std::string blockedExe = "qm-systest-blocked-exe";
constexpr uid_t firstUid = 1000;
constexpr uid_t secondUid = 1002;

// The apps whose kills `uid` is told about, as its app polls them.
std::vector<std::string> toldTo(uid_t uid) {
  const std::string answer =
      testing::runCommand(
          testing::asAccount(uid, {teamClient.string(), socketPath, R"({"type":"get_status"})"}))
          .output;
  const auto reply = json::parse(answer, nullptr, false);
  std::vector<std::string> apps;
  if (!reply.is_object() || !reply.contains("pending_app_rejections")) {
    ADD_FAILURE() << "uid " << uid << " got no status: " << answer;
    return apps;
  }
  for (const auto &entry : reply["pending_app_rejections"]) {
    apps.push_back(entry.value("app", ""));
  }
  return apps;
}

TEST_F(KillNoticeAccountsTest, AKillIsToldToTheAccountWhoseProcessItWasAlone) {
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installOnFreshFolder(QM_CONTROL_CLIENT_PATH, teamClient));
  const fs::path blocked = testing::makeNamedProgram(blockedExe);
  testing::SeatSessions seat;
  seat.bringToFront(secondUid);
  seat.bringToFront(firstUid);

  ASSERT_TRUE(startDaemonWith({.blocked = {blockedExe}})) << log();
  ASSERT_TRUE(testing::waitFor(20, testing::devDaemon::listening)) << log();

  // The first person runs it while in front: told to them, not the second.
  {
    testing::AppProcess first({blocked.string(), "1000"}, firstUid);
    ASSERT_TRUE(testing::waitFor(10, [&] { return first.killed(); })) << log();
  }
  ASSERT_TRUE(testing::waitFor(10, [] { return !toldTo(firstUid).empty(); })) << log();
  EXPECT_EQ(toldTo(firstUid), std::vector<std::string>{blockedExe});
  seat.bringToFront(secondUid);
  EXPECT_EQ(toldTo(secondUid), std::vector<std::string>{});

  // The second runs it while in front: its own notice, and not the first's
  // once the first is back in front.
  {
    testing::AppProcess second({blocked.string(), "1000"}, secondUid);
    ASSERT_TRUE(testing::waitFor(10, [&] { return second.killed(); })) << log();
  }
  ASSERT_TRUE(testing::waitFor(10, [] { return !toldTo(secondUid).empty(); })) << log();
  EXPECT_EQ(toldTo(secondUid), std::vector<std::string>{blockedExe});
  seat.bringToFront(firstUid);
  EXPECT_EQ(toldTo(firstUid), std::vector<std::string>{blockedExe});

  // A process of the one switched away is killed while the other is in
  // front: not the other's news. The kill and its notice are one step of
  // the daemon's, so the status asked after the kill has it if anyone's.
  {
    testing::AppProcess behind({blocked.string(), "1000"}, secondUid);
    ASSERT_TRUE(testing::waitFor(10, [&] { return behind.killed(); })) << log();
  }
  EXPECT_EQ(toldTo(firstUid), std::vector<std::string>{blockedExe});
}

} // namespace
} // namespace qm
