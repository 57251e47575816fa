/*
 * Checks when the list is loaded anew, by passing made-up times to get() and counting the loads.
 */
#include "daemon/apps/CachedRemovalUsers.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(CachedRemovalUsersTest, LoadsOncePerTtlAndAgainWhenTheClockGoesBack) {
  int loads = 0;
  CachedRemovalUsers users([&] {
    ++loads;
    return std::vector<RemovalUser>{{"ann", 1000 + static_cast<std::uint32_t>(loads), "/home/ann"}};
  });
  // With the default ttl of 5, an age of 4.9 is still fresh and 5.0 is not; 3 lies before the load
  // at 5.0, so it loads again.
  const std::vector<std::pair<double, int>> calls = {{0, 1},   {4.9, 1}, {5.0, 2},
                                                     {9.9, 2}, {3, 3},   {3, 3}};
  for (const auto &[now, expectedLoads] : calls) {
    const auto list = users.get(now);
    EXPECT_EQ(loads, expectedLoads) << "at " << now;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].uid, 1000u + static_cast<std::uint32_t>(loads));
  }
}

} // namespace
} // namespace qm
