/*
 * Checks the growing waits and their cap, and that a forgotten or dropped session may be sent at
 * once.
 */
#include "daemon/autotrack/CloseRetryBackoff.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(CloseRetryBackoffTest, DoublesFromTwoSecondsUpToFiveMinutes) {
  CloseRetryBackoff backoff;
  EXPECT_TRUE(backoff.mayAttempt("s", 0));
  double now = 100;
  std::vector<double> waits;
  for (int i = 0; i < 12; ++i) {
    waits.push_back(backoff.recordFailure("s", now));
    EXPECT_FALSE(backoff.mayAttempt("s", now + waits.back() - 0.5));
    EXPECT_TRUE(backoff.mayAttempt("s", now + waits.back()));
    // Moves to the first moment an attempt is allowed, so each failure follows the last wait
    // directly.
    now += waits.back();
  }
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 300}));
  // Other sessions are not slowed.
  EXPECT_TRUE(backoff.mayAttempt("t", 0));
  backoff.forget("s");
  EXPECT_FALSE(backoff.nextAttemptAt("s"));
  // The count was erased too, so the wait is 2 s again and not 300.
  EXPECT_EQ(backoff.recordFailure("s", 0), 2);
  backoff.retainIf([](const std::string &id) { return id != "s"; });
  EXPECT_TRUE(backoff.mayAttempt("s", 0));
}

} // namespace
} // namespace qm
