#include "content-filter/queueing/HeldFlows.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Flows that never send are held only up to a count; the oldest is let go
// refused, and its verdict kept for its later packets as long as the others'.
TEST(HeldFlowsTest, FlowsHeldAtOnceAndVerdictsKeptAreBounded) {
  HeldFlows::Limits limits;
  limits.maxFlows = 2;
  HeldFlows held(limits);
  const auto key = [](std::uint16_t port) {
    return HeldFlows::Key{"192.0.2.1", port, "203.0.113.10", 443};
  };
  held.open(key(1), {}, 0);
  held.open(key(2), {}, 0);
  EXPECT_TRUE(held.overflow().empty());
  held.open(key(3), {}, 0);
  const auto refused = held.overflow();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(held.flowCount(), 2u);
  EXPECT_EQ(held.find(key(1)), nullptr);
  EXPECT_EQ(held.verdictOf(key(1)), false);
  held.close(key(2), true);
  held.close(key(3), true);
  EXPECT_EQ(held.verdictOf(key(1)), std::nullopt);
  EXPECT_EQ(held.verdictOf(key(2)), true);
  EXPECT_EQ(held.verdictOf(key(3)), true);
  // A flow that ends frees its place.
  EXPECT_EQ(held.flowCount(), 0u);
}

} // namespace
} // namespace qm
