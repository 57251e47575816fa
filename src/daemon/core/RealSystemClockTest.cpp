/*
 * Drives the clock with fake time sources. The origin is a static shared by the whole process, so
 * whichever test runs first fixes it, and the tests read it back instead of assuming a value.
 */
#include "daemon/core/RealSystemClock.h"

#include "platform/fakes/FakeClocks.h"

#include <gtest/gtest.h>
#include <memory>

namespace qm {
namespace {

TEST(RealSystemClockTest, CountsFromTheProcessOriginIncludingSleep) {
  auto clocks = std::make_shared<platform::FakeClocks>();
  const RealSystemClock clock(clocks);
  const std::uint64_t origin = RealSystemClock::origin(*clocks);

  // 5,250,000,000 ns past the origin splits into 5 whole seconds and 250,000,000 ns, which adds
  // 0.25.
  clocks->setContinuousNs(origin + 5'250'000'000);
  EXPECT_DOUBLE_EQ(clock.monotonicSeconds(), 5.25);

  clocks->sleep(3600);
  EXPECT_DOUBLE_EQ(clock.monotonicSeconds(), 3605.25);
}

TEST(RealSystemClockTest, OriginIsCapturedOnceForTheProcess) {
  platform::FakeClocks first;
  platform::FakeClocks later;
  const std::uint64_t origin = RealSystemClock::origin(first);
  later.setContinuousNs(origin + 1'000'000'000'000);
  EXPECT_EQ(RealSystemClock::origin(later), origin);
}

TEST(RealSystemClockTest, WallReadingComesFromTheWallClock) {
  auto clocks = std::make_shared<platform::FakeClocks>();
  clocks->setWallSeconds(1'769'847'302.5);
  EXPECT_DOUBLE_EQ(RealSystemClock(clocks).wallSeconds(), 1'769'847'302.5);
}

} // namespace
} // namespace qm
