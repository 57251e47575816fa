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
#include "support/InstalledSystem.h"
#include "support/SandboxedTest.h"
#include "support/SiteReach.h"
#include "support/UserFilledDisk.h"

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
namespace installed = testing::installed;
using installed::blockingPolicy;
using installed::daemonLog;
using installed::filterState;
using installed::leaseOf;
using installed::logs;
using installed::stateDir;
using nlohmann::json;
using testing::allowedAddress;
using testing::blockedAddress;
using testing::reach;
using testing::readText;
using testing::refused;
using testing::waitFor;

constexpr const char *innerVariable = "QM_FULL_DISK_POLICY_TEST_INNER";
constexpr int addedDomains = 3'000;
constexpr double changeWithinSeconds = 10;
// A lease length and a renewal after the change, all on the full disk.
constexpr int holdAfterChangeSeconds = 75;

// Whether the room kept beside `name` holds at least a MiB beyond the file.
bool roomKeptBeside(const std::string &name) {
  struct stat live {};
  struct stat room {};
  return ::stat((stateDir + "/" + name).c_str(), &live) == 0 &&
         ::stat((stateDir + "/." + name + ".reserve").c_str(), &room) == 0 &&
         room.st_blocks * 512 >= live.st_size + (1 << 20);
}

class FullDiskPolicyTest : public testing::InstalledOnSmallDisk {};

TEST_F(FullDiskPolicyTest, AChangeLandsWhileAUserHoldsEveryBlockAndInode) {
  if (!installedInside(innerVariable, {.size = "192m"})) {
    return;
  }
  ASSERT_EQ(installed::firstLook(), "") << logs();
  ASSERT_TRUE(backend->events().waitForConnections(1, std::chrono::seconds(20))) << logs();

  std::vector<std::string> changed{"blocked.example", "allowed.example"};
  for (int i = 0; i < addedDomains; ++i) {
    changed.push_back("site-" + std::to_string(i) + ".grown.example");
  }
  std::optional<double> changeRefusedAfter;
  std::vector<std::string> looks;
  std::string leaseAtChange;
  std::size_t logAtChange = 0;
  {
    testing::UserFilledDisk disk;
    ASSERT_TRUE(disk.waitFull(120)) << "the user took nothing";
    const auto held = [] {
      const testing::FreeRoom room = testing::freeRoom("/var/tmp");
      return room.blocks == 0 && room.inodes == 0;
    };
    ASSERT_TRUE(waitFor(5, held)) << "blocks or inodes left free";

    leaseAtChange = leaseOf();
    logAtChange = readText(daemonLog).value_or("").size();
    backend->on("GET", fakes::FakeBackend::blockingStatePath,
                fakes::FakeReply::json(blockingPolicy(changed)));
    const auto changedAt = std::chrono::steady_clock::now();
    backend->events().pushEnvelope("blocking_state_changed", blockingPolicy(changed), 2);
    const auto since = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - changedAt).count();
    };
    // A look every quarter second until the change is seen, then one a
    // second: a refused reach returns at once.
    for (auto next = changedAt; since() < holdAfterChangeSeconds;
         std::this_thread::sleep_until(next)) {
      next += changeRefusedAfter ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(250);
      const std::string allowed = reach(allowedAddress);
      const bool alive = testing::standInResolverAnswers();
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
