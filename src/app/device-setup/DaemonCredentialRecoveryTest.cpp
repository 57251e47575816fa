/*
 * Drives the recovery timer with made-up statuses and hand-picked seconds, so no real clock is
 * involved. The timer keeps its state between calls, so the tests feed one object a rising series
 * of times and read the backoff from which calls answer true.
 */
#include "app/device-setup/DaemonCredentialRecovery.h"

#include "app/device-setup/BlockingStatus.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

BlockingStatus status(std::optional<bool> hasToken, std::optional<std::string> bootId = "boot1",
                      std::optional<double> deletedAt = std::nullopt) {
  BlockingStatus s;
  s.hasDeviceToken = hasToken;
  s.daemonBootId = std::move(bootId);
  s.accountDeletedAt = deletedAt;
  return s;
}

// Seconds (polls every 2 s) at which the page is asked for the token.
std::vector<double> signals(DaemonCredentialRecovery &recovery, double from, double to) {
  std::vector<double> at;
  for (double now = from; now <= to; now += 2) {
    if (recovery.shouldSignal(status(false), now)) {
      at.push_back(now);
    }
  }
  return at;
}

TEST(DaemonCredentialRecoveryTest, BacksOffWhileTheTokenStaysMissing) {
  DaemonCredentialRecovery recovery;
  // Each wait starts from the last signal: 100 + 10 = 110, then + 20, + 40, + 80 and + 160 give
  // 410; the next doubling, 320, is cut to 300, hence 710 and 1010. The range includes its end, so
  // 1010 is still polled.
  EXPECT_EQ(signals(recovery, 100, 100 + 910),
            (std::vector<double>{100, 110, 130, 170, 250, 410, 710, 1010}));
  EXPECT_EQ(recovery.interval, 300);
}

TEST(DaemonCredentialRecoveryTest, HealthyOrDeletedOrUnknownResets) {
  for (const auto &healthy :
       {status(true), status(std::nullopt), status(false, "boot1", 1700000000.0)}) {
    DaemonCredentialRecovery recovery;
    EXPECT_TRUE(recovery.shouldSignal(status(false), 0));
    EXPECT_TRUE(recovery.shouldSignal(status(false), 10));
    // After signals at 0 and 10 the next is due at 30, so the true at 14 can only come from this
    // reset.
    EXPECT_FALSE(recovery.shouldSignal(healthy, 12));
    EXPECT_EQ(recovery.interval, 10);
    EXPECT_TRUE(recovery.shouldSignal(status(false), 14)); // at once again
  }
}

TEST(DaemonCredentialRecoveryTest, ANewDaemonRunAsksAtOnce) {
  DaemonCredentialRecovery recovery;
  EXPECT_TRUE(recovery.shouldSignal(status(false, std::nullopt), 0)); // no id: nothing stored
  EXPECT_FALSE(recovery.lastBootId);
  EXPECT_FALSE(recovery.shouldSignal(status(false, "boot1"), 2)); // first id only stored
  EXPECT_EQ(recovery.lastBootId, "boot1");
  EXPECT_FALSE(recovery.shouldSignal(status(false, std::nullopt), 4));
  EXPECT_EQ(recovery.lastBootId, "boot1");
  // The signal at 0 set the next one for 10, so only the changed id explains a true at 6.
  EXPECT_TRUE(recovery.shouldSignal(status(false, "boot2"), 6));
  EXPECT_EQ(recovery.lastBootId, "boot2");
}

} // namespace
} // namespace qm
