// The installed system on a small file system that keeps no blocks for root
// and holds /Library, /var/tmp and the users' homes, as a one-partition
// machine with XFS, btrfs or `tune2fs -m 0` has them, while an ordinary user
// (uid 1001) takes every free block and inode of it and holds them: a change
// that blocks allowed.example and 3,000 more domains is enforced within 10 s,
// blocked.example stays refused, the lease goes on being renewed and nothing
// fails to be written for a lease length after it; once the disk is given
// back the daemon's files are whole and the room kept beside them is made
// again.

#include "support/FakeBackend.h"
#include "support/FullStateDisk.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/SiteReach.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace disk = testing::fullStateDisk;
using nlohmann::json;
using testing::reach;
using testing::readText;
using testing::refused;
using testing::runCommand;
using testing::waitFor;

constexpr const char *innerVariable = "QM_FULL_DISK_POLICY_TEST_INNER";
const std::string systemSteps = std::string(QM_SOURCE_DIR) + "/tests/support/sandbox-system.sh";
const std::string stateDir = "/Library/Application Support/Quillmarch";
const std::string filterState = stateDir + "/filter_state.json";
const std::string daemonLog = "/var/log/quillmarch-daemon.log";
const std::string filterUnit = "com.corvanta.QuillmarchMac.Sievelark.service";
// The stand-in internet's sites (tests/support/sandbox-system.sh).
const std::string allowedAddress = "198.51.100.10";
const std::string blockedAddress = "198.51.100.20";
constexpr uid_t user = 1001;
constexpr int addedDomains = 3'000;
constexpr double changeWithinSeconds = 10;
// A lease length and a renewal after the change, all on the full disk.
constexpr int holdAfterChangeSeconds = 75;

json policy(const std::vector<std::string> &blockedDomains) {
  json frame = fakes::FakeBackend::defaultBlockingState();
  frame["should_block"] = true;
  frame["blocked_domains"] = blockedDomains;
  return frame;
}

std::string logs() {
  return "daemon log:\n" + readText(daemonLog).value_or("(none)") + "\ncontent filter log:\n" +
         readText("/var/log/qm-services/" + filterUnit + ".log").value_or("(none)");
}

std::string leaseOf() {
  const json state = json::parse(readText(filterState).value_or(""), nullptr, false);
  return state.is_object() && state.contains("leaseUntilUptimeNs")
             ? state["leaseUntilUptimeNs"].dump()
             : "";
}

// Whether the room kept beside `name` holds at least a MiB beyond the file.
bool roomKeptBeside(const std::string &name) {
  struct stat live {};
  struct stat room {};
  return ::stat((stateDir + "/" + name).c_str(), &live) == 0 &&
         ::stat((stateDir + "/." + name + ".reserve").c_str(), &room) == 0 &&
         room.st_blocks * 512 >= live.st_size + (1 << 20);
}

TEST(FullDiskPolicyTest, AChangeLandsWhileAUserHoldsEveryBlockAndInode) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  fakes::FakeBackend backend;
  backend.serveActiveAccount(policy({"blocked.example"}));
  const auto up =
      runCommand({"bash", "-c",
                  ". \"$0\" && qm_private_system_folders && { " + disk::mountSteps() +
                      "; } && qm_stand_in_internet " + testing::shellQuoted(QM_STAND_IN_SERVERS) +
                      " && qm_backend_url " + testing::shellQuoted(backend.baseURL()) +
                      " && qm_sign_in && qm_install " + testing::shellQuoted(QM_BUILD_DIR),
                  systemSteps});
  ASSERT_EQ(up.exitStatus, 0) << up.output;
  ASSERT_TRUE(waitFor(30, [] {
    return readText(filterState).value_or("").find("\"" + blockedAddress + "\"") !=
           std::string::npos;
  })) << logs();
  ASSERT_TRUE(refused(reach(blockedAddress))) << logs();
  ASSERT_EQ(reach(allowedAddress), "answered: hello from " + allowedAddress + ":80\n") << logs();
  ASSERT_TRUE(backend.events().waitForConnections(1, std::chrono::seconds(20))) << logs();

  std::vector<std::string> changed{"blocked.example", "allowed.example"};
  for (int i = 0; i < addedDomains; ++i) {
    changed.push_back("site-" + std::to_string(i) + ".grown.example");
  }
  const std::string hold = "/var/tmp/hold";
  const std::string report = "/home/user1001/report";
  std::optional<double> changeRefusedAfter;
  std::vector<std::string> looks;
  std::string leaseAtChange;
  std::size_t logAtChange = 0;
  {
    testing::AppProcess holding(disk::holdCommand(hold, report), user, "/home/user1001");
    ASSERT_TRUE(waitFor(120, [&] { return readText(report).value_or("").starts_with("full "); }))
        << "the user took nothing";
    const auto held = [] {
      return disk::freeBlocks("/var/tmp") == 0 && disk::freeInodes("/var/tmp") == 0;
    };
    ASSERT_TRUE(waitFor(5, held)) << "blocks or inodes left free";

    leaseAtChange = leaseOf();
    logAtChange = readText(daemonLog).value_or("").size();
    backend.on("GET", fakes::FakeBackend::blockingStatePath,
               fakes::FakeReply::json(policy(changed)));
    const auto changedAt = std::chrono::steady_clock::now();
    backend.events().pushEnvelope("blocking_state_changed", policy(changed), 2);
    const auto since = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - changedAt).count();
    };
    // A look every quarter second until the change is seen, then one a
    // second: a refused reach returns at once.
    for (auto next = changedAt; since() < holdAfterChangeSeconds;
         std::this_thread::sleep_until(next)) {
      next += changeRefusedAfter ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(250);
      const std::string allowed = reach(allowedAddress);
      const bool alive = disk::standInAnswers();
      if (!changeRefusedAfter && refused(allowed) && alive) {
        changeRefusedAfter = since();
      }
      if (changeRefusedAfter) {
        looks.push_back("at " + std::to_string(since()) + " s: allowed.example " + allowed +
                        ", blocked.example " + reach(blockedAddress) +
                        (alive ? "" : ", the stand-in silent"));
      }
    }
    EXPECT_TRUE(waitFor(5, held)) << "the disk was not held throughout";
  }
  fs::remove_all(hold);

  ASSERT_TRUE(changeRefusedAfter) << "the change never reached the filter\n" << logs();
  EXPECT_LE(*changeRefusedAfter, changeWithinSeconds) << logs();
  for (const std::string &look : looks) {
    EXPECT_EQ(look.find("answered"), std::string::npos) << look << "\n" << logs();
    EXPECT_EQ(look.find("silent"), std::string::npos) << look;
  }
  EXPECT_NE(leaseOf(), leaseAtChange) << "the lease was not renewed on the full disk";
  const std::string afterChange = readText(daemonLog).value_or("").substr(logAtChange);
  for (const char *failed :
       {"FAILED to write filter_state", "heartbeat write FAILED", "state.json write FAILED"}) {
    EXPECT_EQ(afterChange.find(failed), std::string::npos) << afterChange;
  }

  // Whole files; and, the disk given back, the room beside them again.
  for (const std::string name : {"filter_state.json", "state.json"}) {
    const json parsed = json::parse(readText(stateDir + "/" + name).value_or(""), nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << name << " is not whole";
    EXPECT_TRUE(waitFor(70, [&] { return roomKeptBeside(name); }))
        << "no room made again beside " << name;
  }
  const json state = json::parse(readText(filterState).value_or(""), nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_GE(state["blockedDomains"].size(), changed.size());
}

} // namespace
} // namespace qm
