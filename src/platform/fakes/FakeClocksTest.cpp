/*
 * Pins down the starting readings of the fake clocks and which of them each operation moves, since
 * other tests may rely on exact values. The last test ties the clocks to a manual executor, so
 * that timers and clock readings share one virtual time.
 */
#include "platform/fakes/FakeClocks.h"

#include "base/dispatch/ManualExecutor.h"
#include "base/dispatch/Timer.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

TEST(FakeClocksTest, StartsAtDistinctNonZeroReadingsWithABootId) {
  FakeClocks clocks;
  EXPECT_EQ(clocks.continuousNs(), 1000 * second);
  EXPECT_EQ(clocks.uptimeNs(), 900 * second);
  EXPECT_DOUBLE_EQ(clocks.wallSeconds(), 1'767'225'600); // 2026-01-01T00:00:00Z
  ASSERT_TRUE(clocks.bootSessionId().has_value());
  // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(clocks.bootSessionId()->size(), 36u);
  // Booted when the continuous clock read zero.
  EXPECT_EQ(clocks.bootTimeSeconds(), 1'767'225'600 - 1000);
}

TEST(FakeClocksTest, AdvanceMovesAllSleepSkipsUptimeWallJumpsAlone) {
  FakeClocks clocks;
  clocks.advance(1.5);
  EXPECT_EQ(clocks.continuousNs(), 1001 * second + second / 2);
  EXPECT_EQ(clocks.uptimeNs(), 901 * second + second / 2);

  // Uptime stays at 901.5 s, while the continuous clock goes from 1001.5 to 1061.5 s and the wall
  // clock is 1.5 + 60 = 61.5 s past its start.
  clocks.sleep(60);
  EXPECT_EQ(clocks.continuousNs(), 1061 * second + second / 2);
  EXPECT_EQ(clocks.uptimeNs(), 901 * second + second / 2);
  EXPECT_DOUBLE_EQ(clocks.wallSeconds(), 1'767'225'600 + 61.5);

  // A jump back to an earlier date must not disturb the continuous clock.
  clocks.setWallSeconds(1'700'000'000);
  EXPECT_DOUBLE_EQ(clocks.wallSeconds(), 1'700'000'000);
  EXPECT_EQ(clocks.continuousNs(), 1061 * second + second / 2);
}

TEST(FakeClocksTest, BootIdCanBeReplacedOrMadeUnreadable) {
  FakeClocks clocks;
  clocks.setBootSessionId("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(clocks.bootSessionId(), "11111111-2222-3333-4444-555555555555");
  clocks.setBootSessionId(std::nullopt);
  EXPECT_FALSE(clocks.bootSessionId().has_value());
  clocks.setBootTimeSeconds(42);
  EXPECT_EQ(clocks.bootTimeSeconds(), 42);
  clocks.setBootTimeSeconds(std::nullopt);
  EXPECT_FALSE(clocks.bootTimeSeconds().has_value());
}

TEST(FakeClocksTest, MovesWithTheManualExecutorsVirtualTime) {
  FakeClocks clocks;
  dispatch::ManualExecutor ex([&](double step) { clocks.advance(step); });
  auto queue = ex.makeSerialQueue("test.clocks");
  std::vector<double> seen;
  auto timer =
      dispatch::Timer::repeating(queue, 2, [&] { seen.push_back(clocks.uptimeSeconds()); });
  ex.advance(5);
  // In 5 s a timer of 2 s fires at 2 and 4, which uptime, starting at 900, shows as 902 and 904.
  // The clocks must therefore have moved before the callback runs; the last second brings them to
  // 905.
  EXPECT_EQ(seen, (std::vector<double>{902, 904}));
  EXPECT_DOUBLE_EQ(clocks.uptimeSeconds(), 905);
}

} // namespace
} // namespace qm::platform
