/*
 * Covers two rules of the content filter: which enforcement state applies for a given clock, and
 * which flows the control-plane floor exempts. States are built with a chosen domain and lease end
 * and compared whole, so a result shows which candidate was returned.
 */
#include "extension-support/FilterEnforcementPolicy.h"

#include "extension-support/ControlPlaneFloorMatch.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr std::uint64_t now = 7'000'000'000'000ULL;

// The lease always names the session "boot"; only its end varies, and nullopt there makes the
// lease count as missing.
FilterEnforcementState withLease(std::string domain, std::optional<std::uint64_t> until) {
  FilterEnforcementState state;
  state.schemaVersion = 1;
  state.meteredDomains = {std::move(domain)};
  state.leaseBootSessionUUID = "boot";
  state.leaseUntilUptimeNs = until;
  return state;
}

TEST(FilterEnforcementPolicyTest, ResolvesToTheCandidateOnlyWhileItsLeaseIsLive) {
  // Ends are set around this uptime: 10 ns ahead is live, 1 ns behind has expired.
  const DaemonLeaseClock clock{"boot", now};
  const auto liveFresh = withLease("fresh.test", now + 10);
  const auto lapsedFresh = withLease("fresh.test", now - 1);
  const auto liveLastGood = withLease("last.test", now + 10);
  const auto leaseless = withLease("fresh.test", std::nullopt);
  struct Case {
    const char *name;
    std::optional<FilterEnforcementState> fresh;
    std::optional<FilterEnforcementState> lastGood;
    FilterEnforcementState expected;
  };
  // Where a lapsed or leaseless fresh state meets a live last good one, the empty state is
  // expected, not last.test.
  const Case cases[] = {
      {"live fresh wins over last good", liveFresh, liveLastGood, liveFresh},
      {"lapsed fresh is not replaced by last good", lapsedFresh, liveLastGood, {}},
      {"no fresh, live last good", std::nullopt, liveLastGood, liveLastGood},
      {"nothing", std::nullopt, std::nullopt, {}},
      {"fresh without a lease", leaseless, liveLastGood, {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FilterEnforcementPolicy::resolve(c.fresh, c.lastGood, clock), c.expected) << c.name;
  }
  // The end still lies 10 ns ahead, but the clock is in another boot session, so the lease is not
  // live.
  EXPECT_EQ(FilterEnforcementPolicy::resolve(liveFresh, std::nullopt, {"other", now}),
            FilterEnforcementState{});
}

TEST(ControlPlaneFloorMatchTest, FloorHostsForAllFloorIPsForTheDaemonOnly) {
  const DomainSet floorHosts{"api.quillmarch.test"};
  const std::vector<std::string> floorIPs = {"1.2.3.4"};
  struct Case {
    const char *name;
    std::optional<std::string_view> host;
    std::optional<std::string_view> ip;
    bool isDaemonEgress;
    bool expected;
  };
  const Case cases[] = {
      {"floor host, any process", "EU.api.quillmarch.test", std::nullopt, false, true},
      {"floor address, daemon", std::nullopt, "1.2.3.4", true, true},
      {"floor address, other process", std::nullopt, "1.2.3.4", false, false},
      {"mapped spelling is not the same text", std::nullopt, "::ffff:1.2.3.4", true, false},
      {"neither", "other.test", "5.6.7.8", true, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(
        ControlPlaneFloorMatch::isExempt(c.host, c.ip, floorHosts, floorIPs, c.isDaemonEgress),
        c.expected)
        << c.name;
  }
}

} // namespace
} // namespace qm
