/*
 * Checks the two steps of the start-up probe separately. The fixture tests put real files, a
 * directory or a link in a temporary state directory and look at what read makes of them. The
 * derive tests touch no files: they build Read values by hand and compare the finding for fixed
 * process starts, including the limits where a hole vanishes or is cut at the boot.
 */
#include "daemon/backend/LeaseHoleProbe.h"

#include "base/files/AtomicFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qm {
namespace {

using LeaseHoleProbe::Finding;
using LeaseHoleProbe::Lease;
using LeaseHoleProbe::Read;

// The clock values are in nanoseconds, so tests write seconds times this.
constexpr std::uint64_t sec = 1'000'000'000ULL;
const std::string boot = "3f2c-boot";

class LeaseHoleProbeReadTest : public ::testing::Test {
protected:
  // Removed after every other member has ended.
  testing::TempDir temp_;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test writes to a path built
    // from an empty directory name.
    ASSERT_FALSE(temp_.path().empty());
    dir = temp_.path().string();
  }

  // ASSERT_TRUE returns from the enclosing function, so this helper has to return void.
  void write(const std::string &text) {
    ASSERT_TRUE(files::atomicWrite(dir + "/filter_state.json", text, 0644).isOk());
  }

  std::string dir;
};

TEST_F(LeaseHoleProbeReadTest, NoFileIsMissing) {
  EXPECT_EQ(LeaseHoleProbe::read(dir), Read::missing());
}

TEST_F(LeaseHoleProbeReadTest, ReadsTheLeaseMembersAndIgnoresTheRest) {
  // The deadline is 2^64 - 1, the largest unsigned 64-bit value, which a signed reader could not
  // represent.
  write(R"({"schemaVersion":1,"shouldBlock":true,"blockedDomains":["a.example"],)"
        R"("leaseBootSessionUUID":"B","leaseUntilUptimeNs":18446744073709551615,)"
        R"("leaseWrittenContinuousNs":5,"leaseProcessStartContinuousNs":3})");
  EXPECT_EQ(LeaseHoleProbe::read(dir), Read::ofLease(Lease{"B", 18446744073709551615ULL, 5, 3}));

  // The version alone is enough: the result is a lease with all members absent, not an unreadable
  // file.
  write(R"({"schemaVersion":1})");
  EXPECT_EQ(LeaseHoleProbe::read(dir), Read::ofLease(Lease{}));
}

TEST_F(LeaseHoleProbeReadTest, FilesOfAnotherShapeAreUnreadable) {
  // The first three are not JSON objects, the next three lack a version equal to the number 1, and
  // the rest have the right version but one lease member of the wrong type or sign.
  const std::vector<std::string> texts = {
      "",
      "not json",
      "[1,2]",
      R"({"leaseUntilUptimeNs":5})",
      R"({"schemaVersion":2,"leaseUntilUptimeNs":5})",
      R"({"schemaVersion":"1"})",
      R"({"schemaVersion":1,"leaseUntilUptimeNs":"5"})",
      R"({"schemaVersion":1,"leaseUntilUptimeNs":-5})",
      R"({"schemaVersion":1,"leaseBootSessionUUID":7})",
  };
  for (const std::string &text : texts) {
    write(text);
    EXPECT_EQ(LeaseHoleProbe::read(dir), Read::unreadable()) << text;
  }
}

TEST_F(LeaseHoleProbeReadTest, ADirectoryOrALinkInPlaceOfTheFileIsUnreadable) {
  // The name exists, so the result must be unreadable and not missing.
  std::filesystem::create_directory(dir + "/filter_state.json");
  EXPECT_EQ(LeaseHoleProbe::read(dir), Read::unreadable());

  std::filesystem::remove(dir + "/filter_state.json");
  // The target would decode by itself, so only the link can explain the refusal.
  ASSERT_TRUE(files::atomicWrite(dir + "/elsewhere.json", R"({"schemaVersion":1})", 0644).isOk());
  std::filesystem::create_symlink(dir + "/elsewhere.json", dir + "/filter_state.json");
  EXPECT_EQ(LeaseHoleProbe::read(dir), Read::unreadable());
}

TEST(LeaseHoleProbeDeriveTest, FindingAtStart) {
  // The continuous clock comes first, then uptime. Keeping them apart shows which one each result
  // uses.
  const LockInClock::ProcessStart start{7200 * sec, 5000 * sec};
  const auto lease = [](std::optional<std::string> bootId, std::optional<std::uint64_t> until) {
    // The last two members are fillers; derive does not read them.
    return Read::ofLease(Lease{std::move(bootId), until, 1, 2});
  };
  struct Case {
    const char *name;
    Read previous;
    std::optional<std::string> currentBoot;
    Finding expected;
  };
  // "no file, no boot id" shows that a missing lease is reported before boots are compared. In the
  // last row the gap is 5000 s minus (5000 s - 1 ns), so the hole is 1 ns long and ends at 7200 s.
  const std::vector<Case> cases = {
      {"no file", Read::missing(), boot, Finding::leaseMissing()},
      {"unreadable file", Read::unreadable(), boot, Finding::leaseMissing()},
      {"no file, no boot id", Read::missing(), std::nullopt, Finding::leaseMissing()},
      {"current boot unknown", lease(boot, 100 * sec), std::nullopt, Finding::none()},
      {"lease without boot", lease(std::nullopt, 100 * sec), boot, Finding::none()},
      {"other boot", lease("other", 100 * sec), boot, Finding::none()},
      {"no deadline", lease(boot, std::nullopt), boot, Finding::none()},
      {"live at start", lease(boot, 5001 * sec), boot, Finding::none()},
      {"ends at start", lease(boot, 5000 * sec), boot, Finding::none()},
      {"lapsed an hour before start", lease(boot, 1400 * sec), boot,
       Finding::hole(3600 * sec, 7200 * sec, 1400 * sec)},
      {"lapsed 1 ns before start", lease(boot, 5000 * sec - 1), boot,
       Finding::hole(7200 * sec - 1, 7200 * sec, 5000 * sec - 1)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(LeaseHoleProbe::derive(c.previous, c.currentBoot, start), c.expected) << c.name;
  }
}

TEST(LeaseHoleProbeDeriveTest, AHoleNeverReachesBeforeTheBoot) {
  // The uptime clock here says more time passed than the continuous clock
  // knows of: the hole is clamped to the boot.
  const LockInClock::ProcessStart start{600 * sec, 5000 * sec};
  // The uptime gap is 5000 - 10 = 4990 s, but only 600 s of continuous time exist, so the hole
  // starts at 0.
  const Finding finding =
      LeaseHoleProbe::derive(Read::ofLease(Lease{boot, 10 * sec, {}, {}}), boot, start);
  EXPECT_EQ(finding, Finding::hole(0, 600 * sec, 10 * sec));

  // A deadline of 0 still counts as present. The first three are clamped, while 4999 s leaves a
  // gap of 1 s and a hole from 599 s to 600 s.
  for (const std::uint64_t until : std::vector<std::uint64_t>{0, 1, 599 * sec, 4999 * sec}) {
    const Finding f =
        LeaseHoleProbe::derive(Read::ofLease(Lease{boot, until, {}, {}}), boot, start);
    ASSERT_EQ(f.kind, Finding::Kind::hole) << until;
    EXPECT_EQ(f.toNs, start.continuousNs) << until;
    // These are unsigned, so a start after the end would wrap to a huge length and fail here as
    // well.
    EXPECT_LE(f.toNs - f.fromNs, start.continuousNs) << until;
    EXPECT_LE(f.fromNs, f.toNs) << until;
  }
}

} // namespace
} // namespace qm
