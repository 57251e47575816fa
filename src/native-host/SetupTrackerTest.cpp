/*
 * Checks the refusal streak of SetupTracker and the ages and nulls in the setup payload. Times are
 * plain numbers handed in, so no real clock is involved.
 */
#include "native-host/SetupTracker.h"

#include <gtest/gtest.h>

namespace qm::nativehost {
namespace {

TEST(SetupTrackerTest, PeerDeniedOnlyFromTheThirdRefusalInARow) {
  SetupTracker tracker;
  tracker.observe(DaemonReplyKind::peerDenied, std::nullopt);
  tracker.observe(DaemonReplyKind::peerDenied, std::nullopt);
  EXPECT_FALSE(tracker.signal.daemonPeerDenied);
  // An answer between refusals resets the streak, so the two before it do not count towards the
  // three below.
  tracker.observe(DaemonReplyKind::status, std::nullopt);
  EXPECT_FALSE(tracker.signal.daemonPeerDenied);
  EXPECT_TRUE(tracker.signal.daemonReachable);
  for (int i = 0; i < 3; ++i) {
    tracker.observe(DaemonReplyKind::peerDenied, std::nullopt);
  }
  EXPECT_TRUE(tracker.signal.daemonPeerDenied);
  EXPECT_FALSE(tracker.signal.daemonReachable);
}

TEST(SetupTrackerTest, ThePayloadAgesItsObservations) {
  constexpr std::uint64_t ms = 1'000'000ULL;
  SetupSignal signal{true, false, "on"};
  // Polled at 10 s and read at 14 s: the daemon's age is 4000 ms, and the filter's is 1500 + 4000
  // = 5500 ms.
  const auto payload =
      setupPayload(signal, 10'000 * ms, PolledFilterHealth{{"on", 1500}, 10'000 * ms}, 14'000 * ms);
  EXPECT_EQ(payload["observedAgoMs"], 4000);
  EXPECT_EQ(payload["filterObservedAgoMs"], 5500);
  EXPECT_EQ(payload["filterState"], "on");
  EXPECT_EQ(payload["hostCaps"], json::Json({"heartbeat", "filter", "openLink"}));
  // With nothing observed yet, the ages must be null and not 0, which would mean observed just
  // now.
  const auto empty = setupPayload({}, std::nullopt, std::nullopt, 5);
  EXPECT_TRUE(empty["observedAgoMs"].is_null());
  EXPECT_TRUE(empty["filterState"].is_null());
  EXPECT_TRUE(empty["filterObservedAgoMs"].is_null());
  // A stamp from after "now" never gives a negative age.
  EXPECT_EQ(setupPayload({}, 9 * ms, std::nullopt, 5 * ms)["observedAgoMs"], 0);
  EXPECT_EQ(setupFrame("setup", empty)["schema"], 1);
}

} // namespace
} // namespace qm::nativehost
