#include "daemon/autotrack/CloseRetryBackoff.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(CloseRetryBackoffTest, WaitsTwoSecondsThenDoublesUpToFiveMinutes) {
  const double expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  std::optional<CloseRetryBackoff> backoff;
  double now = 1000;
  for (const double delay : expected) {
    backoff = CloseRetryBackoff::afterFailure(backoff, now);
    EXPECT_EQ(backoff->delaySeconds, delay);
    EXPECT_EQ(backoff->notBeforeMono, now + delay);
    EXPECT_FALSE(backoff->allowsAttempt(now + delay - 0.001));
    EXPECT_TRUE(backoff->allowsAttempt(now + delay));
    now += delay;
  }
}

} // namespace
} // namespace qm
