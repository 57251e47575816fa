/*
 * Checks that a capture copies the metered lists and the lease out of a filter state, and that its
 * verdict follows the right set of rules. A table pairs a captured state with a current one, runs
 * one verdict per row against a fixed clock, and counts how often the callback for the current
 * rules is asked. Where the two states list different domains, the verdict itself shows which of
 * them judged.
 */
#include "extension-support/MeteredPeekCapture.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Verdict = MeteredNetworkPolicy::MeteredSNIVerdict;
// Leases in these tests end one nanosecond before or after this instant, so no result depends on
// the real clock.
constexpr std::uint64_t now = 5'000'000'000'000ULL;
const DaemonLeaseClock clock{"boot", now};

// The session is the one in `clock`, so `leaseUntil` alone decides whether a state built here is
// live.
FilterEnforcementState state(std::vector<std::string> metered,
                             std::optional<std::uint64_t> leaseUntil) {
  FilterEnforcementState s;
  s.schemaVersion = 1;
  s.meteredDomains = std::move(metered);
  s.controlPlaneFloorHosts = {"api.floor.test"};
  s.leaseBootSessionUUID = "boot";
  s.leaseUntilUptimeNs = leaseUntil;
  return s;
}

TEST(MeteredPeekCaptureTest, CopiesTheStatesMeteredListsAndLease) {
  const auto s = state({"example.com"}, now + 1);
  const MeteredPeekCapture capture(s);
  EXPECT_EQ(capture.meteredDomains, s.meteredDomains);
  EXPECT_EQ(capture.floorHosts, s.controlPlaneFloorHosts);
  EXPECT_EQ(capture.leaseBootSessionUUID, "boot");
  EXPECT_EQ(capture.leaseUntilUptimeNs, now + 1);
  EXPECT_TRUE(capture.isLive(clock));
  // The time is unchanged and only the boot session differs: uptime restarts at boot, so an end
  // time means nothing in another session.
  EXPECT_FALSE(capture.isLive({"other", now}));
}

TEST(MeteredPeekCaptureTest, JudgesByTheCaptureWhileLiveThenByTheCurrentState) {
  const auto live = state({"example.com"}, now + 1);
  const auto lapsed = state({"example.com"}, now - 1);
  const auto currentLive = state({"other.test"}, now + 1);
  const auto complete = TLSRecordStatus::completeRecord;
  struct Case {
    const char *name;
    FilterEnforcementState captured;
    FilterEnforcementState current;
    std::optional<std::string_view> sni;
    TLSRecordStatus status;
    std::int64_t bytesSeen;
    Verdict expected;
    bool expectCurrentAsked;
  };
  // "other.test" appears twice to tell the rule sets apart: the live capture lists only
  // example.com and allows it, while the lapsed one hands over to the current list, which drops
  // it. In the floor row the metered entry floor.test covers the name too, yet the floor host
  // api.floor.test wins. 8191 and 8192 sit on either side of the cap passed below.
  const Case cases[] = {
      {"live capture, metered name", live, currentLive, "news.example.com", complete, 300,
       Verdict::drop, false},
      {"live capture, floor wins", state({"floor.test"}, now + 1), currentLive, "eu.api.floor.test",
       complete, 300, Verdict::allow, false},
      {"live capture, other name", live, currentLive, "other.test", complete, 300, Verdict::allow,
       false},
      {"lapsed capture, live current lists", lapsed, currentLive, "other.test", complete, 300,
       Verdict::drop, true},
      {"both lapsed: allow", lapsed, lapsed, "example.com", complete, 300, Verdict::allow, true},
      {"no name, incomplete, below cap", live, currentLive, std::nullopt,
       TLSRecordStatus::incompleteRecord, 8191, Verdict::needMoreData, false},
      {"no name, incomplete, at cap", live, currentLive, std::nullopt,
       TLSRecordStatus::incompleteRecord, 8192, Verdict::drop, false},
      {"no name, not TLS", live, currentLive, std::nullopt, TLSRecordStatus::notTLSHandshake, 10,
       Verdict::drop, false},
      {"both lapsed, not TLS: allow", lapsed, lapsed, std::nullopt,
       TLSRecordStatus::notTLSHandshake, 10, Verdict::allow, true},
  };
  for (const auto &c : cases) {
    int asked = 0;
    const MeteredPeekCapture capture(c.captured);
    // The current capture is built inside the callback, so `asked` counts real requests for it and
    // stays 0 while the captured lease is live.
    const auto verdict = capture.verdict(c.sni, c.status, c.bytesSeen, 8192, clock, [&] {
      ++asked;
      return MeteredPeekCapture(c.current);
    });
    EXPECT_EQ(verdict, c.expected) << c.name;
    EXPECT_EQ(asked, c.expectCurrentAsked ? 1 : 0) << c.name;
  }
}

} // namespace
} // namespace qm
