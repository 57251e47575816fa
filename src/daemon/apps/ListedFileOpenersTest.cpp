#include "daemon/apps/ListedFileOpeners.h"

#include <gtest/gtest.h>

namespace qm::AppKillEnforcer {
namespace {

platform::FileOpened openBy(std::int32_t pid, std::uint32_t uid, std::uint64_t startedAt = 7) {
  return {pid, startedAt, uid, 1, 42, false};
}

// An opener is kept for the process that opened, never for a later one on
// its pid, and until it ends.
TEST(ListedFileOpenersTest, AnOpenerIsKeptForItsOwnProcessOnly) {
  ListedFileOpeners openers;
  openers.add({openBy(10, 1001, 7)});
  ASSERT_TRUE(openers.opener(10, 7));
  EXPECT_EQ(openers.opener(10, 7)->files.size(), 1u);
  EXPECT_FALSE(openers.opener(10, 8));
  // A later process on the pid opens it too: it replaces the first.
  openers.add({openBy(10, 1001, 9)});
  EXPECT_FALSE(openers.opener(10, 7));
  EXPECT_TRUE(openers.opener(10, 9));
  openers.forgetEnded([](std::int32_t) { return std::optional<std::uint64_t>(10); });
  EXPECT_FALSE(openers.opener(10, 9));
  EXPECT_TRUE(openers.pids().empty());
}

// One account that opens listed files from thousands of processes never
// takes another account's share of the table.
TEST(ListedFileOpenersTest, OneAccountsFloodLeavesAnothersOpenersKept) {
  ListedFileOpeners openers;
  openers.add({openBy(1, 1002)});
  std::vector<platform::FileOpened> flood;
  for (std::int32_t pid = 100; pid < 100 + 2 * ListedFileOpeners::maxProcesses; ++pid) {
    flood.push_back(openBy(pid, 1001));
  }
  openers.add(flood);
  openers.add({openBy(2, 1002)});
  EXPECT_TRUE(openers.opener(1, 7));
  EXPECT_TRUE(openers.opener(2, 7));
  EXPECT_LE(openers.pids().size(), static_cast<std::size_t>(ListedFileOpeners::maxProcesses));
}

} // namespace
} // namespace qm::AppKillEnforcer
