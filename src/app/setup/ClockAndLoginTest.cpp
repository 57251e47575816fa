/*
 * Checks two time helpers against made-up input: the conversion from the app's clock to raw
 * nanoseconds, and the time since a user's login at the screen. Both take their clock values from
 * the test, so the results are exact.
 */
#include "app/setup/ConsoleLoginTime.h"
#include "app/setup/MonotonicNanos.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(MonotonicNanosTest, LearnsTheOffsetOnceAndAnswersAMillisecondEarly) {
  std::uint64_t raw = 5'000'000'000;
  double app = 2.0;
  int rawReads = 0;
  MonotonicNanos convert([&] { return ++rawReads, raw; }, [&] { return app; });
  // Offset: 5 s raw at 2 s app clock.
  EXPECT_EQ(convert.fromContinuousSeconds(2.5), 5'500'000'000u - 1'000'000u);
  const int readsAfterLearning = rawReads;
  // The raw clock jumps by 1000 s while the app clock stands still. The answer still uses the
  // first offset of 3 s: 3.0 s becomes 6 s, less the millisecond.
  raw += 1'000'000'000'000;
  EXPECT_EQ(convert.fromContinuousSeconds(3.0), 6'000'000'000u - 1'000'000u);
  EXPECT_EQ(rawReads, readsAfterLearning);
  // An instant before the clocks' common origin is 0, never a wrapped value.
  EXPECT_EQ(convert.fromContinuousSeconds(-3.0), 0u);
  EXPECT_EQ(convert.fromContinuousSeconds(-1e9), 0u);
}

TEST(MonotonicNanosTest, NoTightSampleMeansNoAnswerAndALaterTry) {
  // Each pair of raw readings lies 2 ms apart: no sample is tight enough.
  std::uint64_t next = 1'000'000'000;
  bool tight = false;
  MonotonicNanos convert(
      [&] {
        next += tight ? 100 : 2'000'000;
        return next;
      },
      [] { return 0.0; });
  EXPECT_EQ(convert.fromContinuousSeconds(1.0), std::nullopt);
  // Readings now lie 100 ns apart, so the earlier failure must not have been kept.
  tight = true;
  const auto answer = convert.fromContinuousSeconds(1.0);
  ASSERT_TRUE(answer);
  EXPECT_GT(*answer, 1'000'000'000u);
}

TEST(ConsoleLoginTimeTest, MeasuresFromTheUsersLatestLoginAtTheScreen) {
  using platform::LoginSession;
  const std::vector<LoginSession> sessions = {
      {"ana", "seat0", "user", 1000}, {"ana", "seat0", "user", 1500},
      {"ana", "", "user", 1900},      {"ana", "seat0", "greeter", 1950},
      {"bob", "seat0", "user", 1990}, {"ana", "seat0", "user", std::nullopt},
      {"ana", "seat1", "user", 1980},
  };
  // Logins at 1000 and 1500 count for ana; the later ones have no seat, another seat or the
  // greeter class. 2000 - 1500 = 500.
  EXPECT_EQ(consoleLoginTime(sessions, "ana", 2000.0), 500.0);
  EXPECT_EQ(consoleLoginTime(sessions, "bob", 2000.0), 10.0);
  EXPECT_EQ(consoleLoginTime(sessions, "eve", 2000.0), std::nullopt);
  EXPECT_EQ(consoleLoginTime({}, "ana", 2000.0), std::nullopt);
}

} // namespace
} // namespace qm
