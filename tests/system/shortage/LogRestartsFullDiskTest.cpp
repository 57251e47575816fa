// The daemon's log on a one-partition machine whose small file system (its
// /var/log as well) an ordinary user (uid 1001) fills, every block and
// inode, while the daemon is killed (SIGKILL) and started again 20 times:
// once there is room, the log holds every start-up line of those daemons
// and says how many lines each one lost.

#include "daemon/core/LostLinesLedger.h"
#include "support/FakeBackend.h"
#include "support/InstalledSystem.h"
#include "support/SandboxedTest.h"
#include "support/UserFilledDisk.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace installed = testing::installed;
using installed::daemonLog;
using installed::daemonUnit;
using installed::filterState;
using installed::logs;
using installed::mainPid;
using testing::readText;
using testing::runCommand;
using testing::waitFor;

constexpr const char *innerVariable = "QM_LOG_RESTARTS_FULL_DISK_TEST_INNER";
constexpr int restarts = 20;
const std::string startupLine = "] QuillmarchDaemon starting (";
const std::vector<std::string> ledgerPaths = {"/run/com.corvanta.daemon.log-lost",
                                              "/run/com.corvanta.daemon.dev.log-lost"};

// Whether the daemon `pid`'s start-up line is kept in the ledger.
bool ledgerKeptTheStartUpOf(const std::string &pid) {
  for (const auto &path : ledgerPaths) {
    const std::string bytes = readText(path).value_or("");
    for (std::size_t at = 0; at + LostLinesLedger::slotSize <= bytes.size();
         at += LostLinesLedger::slotSize) {
      const auto slot =
          LostLinesLedger::decode(std::string_view(bytes).substr(at, LostLinesLedger::slotSize));
      if (slot.kind == LostLinesLedger::Slot::Kind::process && std::to_string(slot.pid) == pid &&
          slot.text.find(startupLine) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Whether `text` has the line that tells how many lines the daemon `pid` lost.
bool countToldFor(const std::string &text, const std::string &pid) {
  const std::string count = " lines could not be written (No space left on device) by the daemon "
                            "started at ";
  for (auto at = text.find("(pid " + pid + ")"); at != std::string::npos;
       at = text.find("(pid " + pid + ")", at + 1)) {
    const auto lineStart = text.rfind('\n', at);
    const std::string head =
        text.substr(lineStart == std::string::npos ? 0 : lineStart, at - lineStart);
    if (head.find(count) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The daemons among `pids` that the ledger says lost lines not yet told. A
// daemon whose lines all went in (the log's last block had room left for
// them) has nothing to tell.
std::vector<std::string> withLinesLost(const std::vector<std::string> &pids) {
  std::vector<std::string> lost;
  for (const auto &path : ledgerPaths) {
    const std::string bytes = readText(path).value_or("");
    for (std::size_t at = 0; at + LostLinesLedger::slotSize <= bytes.size();
         at += LostLinesLedger::slotSize) {
      const auto slot =
          LostLinesLedger::decode(std::string_view(bytes).substr(at, LostLinesLedger::slotSize));
      const std::string pid = std::to_string(slot.pid);
      if (slot.kind == LostLinesLedger::Slot::Kind::process && slot.lost > slot.told &&
          std::find(pids.begin(), pids.end(), pid) != pids.end()) {
        lost.push_back(pid);
      }
    }
  }
  return lost;
}

class LogRestartsFullDiskTest : public testing::InstalledOnSmallDisk {};

TEST_F(LogRestartsFullDiskTest, AfterRestartsOnAFullDiskTheLogHoldsEveryStartUpAndEachCount) {
  if (!installedInside(innerVariable, {.withLogs = true})) {
    return;
  }
  ASSERT_TRUE(waitFor(30, [] { return fs::exists(filterState); })) << logs();
  const std::size_t logAtFill = readText(daemonLog).value_or("").size();
  testing::UserFilledDisk disk;
  ASSERT_TRUE(disk.waitFull(60)) << "the user took no room";

  std::vector<std::string> pids;
  for (int i = 0; i < restarts; ++i) {
    const std::string before = mainPid(daemonUnit);
    ASSERT_EQ(runCommand({"systemctl", "kill", "--signal=SIGKILL", "--", daemonUnit}).exitStatus,
              0);
    ASSERT_TRUE(waitFor(30,
                        [&] {
                          const std::string now = mainPid(daemonUnit);
                          return !now.empty() && now != before;
                        }))
        << "restart " << i;
    const std::string pid = mainPid(daemonUnit);
    // Started far enough to have tried its start-up line on the full disk.
    ASSERT_TRUE(waitFor(30, [&] { return ledgerKeptTheStartUpOf(pid); }))
        << "restart " << i << " pid " << pid;
    pids.push_back(pid);
  }
  EXPECT_TRUE(testing::UserFilledDisk::isFull()) << "the disk was not held full throughout";
  // The last daemon still runs: its own count is told without a pid.
  const std::vector<std::string> dead(pids.begin(), pids.end() - 1);
  const std::vector<std::string> lost = withLinesLost(dead);
  EXPECT_GE(lost.size(), dead.size() / 2) << "most daemons found no room for some lines";
  disk.release();

  // The running daemon's next line finds room: a change makes one.
  backend->events().pushEnvelope("blocking_state_changed",
                                 installed::blockingPolicy({"blocked.example"}), 2);
  const auto told = [&] {
    const std::string text = readText(daemonLog).value_or("");
    const std::string since = text.substr(std::min(logAtFill, text.size()));
    if (testing::count(since, startupLine) < pids.size()) {
      return false;
    }
    return std::ranges::all_of(lost,
                               [&](const std::string &pid) { return countToldFor(since, pid); });
  };
  EXPECT_TRUE(waitFor(60, told)) << logs();
  const std::string text = readText(daemonLog).value_or("");
  const std::string since = text.substr(std::min(logAtFill, text.size()));
  EXPECT_GE(testing::count(since, startupLine), pids.size());
  for (const auto &pid : lost) {
    EXPECT_TRUE(countToldFor(since, pid)) << pid << "\n" << logs();
  }
  // The running daemon's own count, without a pid: it is still there.
  EXPECT_NE(since.find("lines could not be written (No space left on device)\n"), std::string::npos)
      << logs();
}

} // namespace
} // namespace qm
