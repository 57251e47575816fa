// The installed system on a small file system of its own that holds
// /Library, /var/tmp and the users' homes, as a one-partition machine does,
// while an ordinary user (uid 1001) takes every free inode of it and holds
// them for three lease lengths: blocked.example stays refused throughout, a
// site the policy adds meanwhile is refused within 10 s of the change, each
// look paired with one at a site no policy lists that must answer, and
// once the inodes are freed the daemon's files are whole and nothing partial
// is left beside them.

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
#include <thread>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace installed = testing::installed;
using installed::logs;
using installed::stateDir;
using nlohmann::json;
using testing::allowedAddress;
using testing::blockedAddress;
using testing::reach;
using testing::readText;
using testing::refused;
using testing::waitFor;

constexpr const char *innerVariable = "QM_INODE_SHORTAGE_TEST_INNER";
// Three lease lengths of the filter's state.
constexpr int holdSeconds = 3 * 60;
constexpr int changeAtSecond = 20;
constexpr int changeWithinSeconds = 10;

bool noInodeFree() { return testing::freeRoom("/var/tmp").inodes == 0; }

class InodeShortageTest : public testing::InstalledOnSmallDisk {};

TEST_F(InodeShortageTest, AUserHoldingEveryInodeNeitherOpensTheFilterNorStallsAChange) {
  // Its blocks more than the user can take in a moment, its inodes not.
  if (!installedInside(innerVariable, {.size = "2g"})) {
    return;
  }
  ASSERT_EQ(installed::firstLook(), "") << logs();
  ASSERT_TRUE(backend->events().waitForConnections(1, std::chrono::seconds(20))) << logs();

  testing::BlockedSiteLooks during;
  std::optional<int> changeRefusedAfter;
  {
    testing::UserFilledDisk disk(testing::UserFilledDisk::Takes::inodes);
    ASSERT_TRUE(disk.waitFull(60)) << "the user took no inodes";
    EXPECT_TRUE(noInodeFree());
    const auto start = std::chrono::steady_clock::now();
    for (int second = 1; second <= holdSeconds; ++second) {
      during.take();
      if (second == changeAtSecond) {
        // allowed.example joins the policy while the inodes are held.
        const json changed = installed::blockingPolicy({"blocked.example", "allowed.example"});
        backend->on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(changed));
        backend->events().pushEnvelope("blocking_state_changed", changed, 2);
      }
      if (second > changeAtSecond && !changeRefusedAfter && refused(reach(allowedAddress)) &&
          testing::standInAnswers()) {
        changeRefusedAfter = second - changeAtSecond;
      }
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
    }
    EXPECT_TRUE(waitFor(5, noInodeFree)) << "the inodes were not held throughout";
  }

  EXPECT_EQ(during.failures("of the shortage"), std::vector<std::string>{}) << logs();
  ASSERT_TRUE(changeRefusedAfter) << "the added site was never refused\n" << logs();
  EXPECT_LE(*changeRefusedAfter, changeWithinSeconds) << logs();
  EXPECT_TRUE(refused(reach(allowedAddress))) << logs();
  EXPECT_TRUE(refused(reach(blockedAddress))) << logs();
  EXPECT_TRUE(testing::standInAnswers());

  // Whole files, and nothing half written beside them.
  for (const std::string name : {"filter_state.json", "state.json"}) {
    const json parsed = json::parse(readText(stateDir + "/" + name).value_or(""), nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << name << " is not whole";
  }
  for (const auto &entry : fs::directory_iterator(stateDir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left over: " << name;
    if (entry.is_regular_file() && name.ends_with(".json")) {
      const json parsed = json::parse(readText(entry.path()).value_or(""), nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << name << " is partial";
    }
  }
}

} // namespace
} // namespace qm
