/*
 * Walks one delay through ten advances and a reset.
 */
#include "lock-in/LockInBackoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

TEST(LockInBackoffTest, DoublesFromThirtyUpToAnHourAndResets) {
  LockInBackoff backoff;
  EXPECT_EQ(backoff.current, 0);
  std::vector<double> delays;
  for (int i = 0; i < 10; ++i) {
    delays.push_back(backoff.advance());
  }
  // The eighth step hits the cap, since 1920 doubled is 3840; the last two show that it holds.
  EXPECT_EQ(delays, (std::vector<double>{30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  EXPECT_EQ(backoff.current, 3600);
  backoff.reset();
  EXPECT_EQ(backoff, LockInBackoff{});
  EXPECT_EQ(backoff.advance(), 30);
}

} // namespace
} // namespace qm
