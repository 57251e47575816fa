/*
 * Pins the exact text of beacon log lines, including the order of the pairs, and the fingerprint
 * form.
 */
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

// An absent value and an empty one must both give "-", so that a log line does not show the hash
// of nothing.
TEST(BeaconLogTest, Sha12FingerprintsOnlyNonEmptyBytes) {
  EXPECT_EQ(BeaconLog::sha12(std::nullopt), "-");
  EXPECT_EQ(BeaconLog::sha12(std::string_view()), "-");
  // These are the first 12 digits of the well-known SHA-256 test vector for "abc".
  EXPECT_EQ(BeaconLog::sha12(std::string_view("abc")), "ba7816bf8f01");
  EXPECT_EQ(BeaconLog::format("poll", {{"beacon", "cf"}, {"verify", "na"}}),
            "BEACON DLOG poll beacon=cf verify=na");
}

} // namespace
} // namespace qm
