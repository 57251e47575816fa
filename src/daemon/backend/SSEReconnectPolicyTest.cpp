/*
 * Checks the delays by fixing the random draw: a draw of 1 shows the base, and smaller draws the
 * share taken of it. The policy is a plain value, so tests can start it at a chosen attempt and
 * floor and compare its state afterwards.
 */
#include "daemon/backend/SSEReconnectPolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qm {
namespace {

// With a draw of 1 the delay is the base itself.
std::vector<double> basesOf(SSEReconnectPolicy policy, int count) {
  std::vector<double> bases;
  for (int i = 0; i < count; ++i) {
    bases.push_back(policy.nextDelay(std::nullopt, std::nullopt, 1.0));
  }
  return bases;
}

TEST(SSEReconnectPolicyTest, QuickFailuresDoubleUpToThirty) {
  // Step 5 would give 32 and is cut to 30.
  EXPECT_EQ(basesOf({}, 8), (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(SSEReconnectPolicyTest, AHealthyStreamRestartsFromTheTenSecondFloor) {
  // Attempt 4 alone would give a base of 16; the reset makes it max(10, 1) = 10, and half of that
  // is 5.
  SSEReconnectPolicy policy{4, 1.0};
  EXPECT_DOUBLE_EQ(policy.nextDelay(61, std::nullopt, 0.5), 5);
  EXPECT_EQ(policy, (SSEReconnectPolicy{1, 10.0}));
  // Steps 1 to 3 give 2, 4 and 8, under the floor of 10; step 4 gives 16, and step 5 is cut to 30.
  EXPECT_EQ(basesOf(policy, 5), (std::vector<double>{10, 10, 10, 16, 30}));
  // A short stream does not reset.
  SSEReconnectPolicy shortLived{3, 1.0};
  EXPECT_DOUBLE_EQ(shortLived.nextDelay(59, std::nullopt, 1.0), 8);
}

TEST(SSEReconnectPolicyTest, RetryAfterIsWaitedOutAndCapped) {
  struct Case {
    std::optional<double> retryAfter;
    double random;
    double expected;
  };
  const Case cases[] = {
      {120, 0.5, 120.5}, {1000, 0, 300},
      {0, 0.5, 0.5},     {std::nullopt, 0.25, 0.25},
      {5, 7, 6}, // the draw is clamped to 1
      {5, -1, 5},        {5, std::numeric_limits<double>::quiet_NaN(), 5},
  };
  for (const auto &c : cases) {
    // A fresh policy has a base of 1, so the jitter equals the clamped draw: 120 + 0.5 = 120.5.
    SSEReconnectPolicy policy;
    EXPECT_DOUBLE_EQ(policy.nextDelay(std::nullopt, c.retryAfter, c.random), c.expected)
        << c.retryAfter.value_or(-1) << " " << c.random;
    EXPECT_EQ(policy.attempt, 1);
  }
}

TEST(SSEReconnectPolicyTest, ParseRetryAfter) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"120", 120},
      {" \t1.5\t ", 1.5},
      {"0", 0},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-3", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"\n5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SSEReconnectPolicy::parseRetryAfter(c.header), c.expected)
        << c.header.value_or("(absent)");
  }
}

} // namespace
} // namespace qm
