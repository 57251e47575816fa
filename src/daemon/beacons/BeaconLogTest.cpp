#include "daemon/beacons/BeaconLog.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(BeaconLogTest, FormatsEventThenPairsJoinedByBlanks) {
  EXPECT_EQ(BeaconLog::format(
                "sync_fail",
                {{"disp", "auth"}, {"armed", "false"}, {"reason", "held_auth_reached_backend"}}),
            "BEACON DLOG sync_fail disp=auth armed=false reason=held_auth_reached_backend");
  EXPECT_EQ(BeaconLog::format("account_epoch", {{"reason", "tokenChange"}, {"epoch", "3"}}),
            "BEACON DLOG account_epoch reason=tokenChange epoch=3");
}

} // namespace
} // namespace qm
