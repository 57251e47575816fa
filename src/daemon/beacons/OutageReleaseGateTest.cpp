#include "daemon/beacons/OutageReleaseGate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(OutageReleaseGate, StartsInactiveAndFollowsItsWriter) {
  EXPECT_FALSE(OutageReleaseGate::active());
  OutageReleaseGate::setActive(true);
  EXPECT_TRUE(OutageReleaseGate::active());
  OutageReleaseGate::setActive(false);
  EXPECT_FALSE(OutageReleaseGate::active());
}

// One writer toggling while readers read from other threads; run under the
// thread sanitizer this shows every access goes through the lock.
TEST(OutageReleaseGate, ReadersOnOtherThreadsSeeWholeValues) {
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([] {
      for (int n = 0; n < 1000; ++n) {
        (void)OutageReleaseGate::active();
      }
    });
  }
  for (int n = 0; n < 1000; ++n) {
    OutageReleaseGate::setActive(n % 2 == 0);
  }
  for (auto &t : readers) {
    t.join();
  }
  OutageReleaseGate::setActive(false);
  EXPECT_FALSE(OutageReleaseGate::active());
}

} // namespace
} // namespace qm
