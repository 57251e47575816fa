/*
 * Runs one table of leases through evaluate and isLive, covering both edges of the live window,
 * absent or empty fields, and the order in which the checks win over each other.
 */
#include "extension-support/DaemonLeasePolicy.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm {
namespace {

using Verdict = DaemonLeasePolicy::Verdict;

// 5,000 s of uptime: large enough that one nanosecond less, or the 120 s limit more, stays clear
// of wrapping.
constexpr std::uint64_t now = 5'000'000'000'000ULL;
constexpr std::uint64_t maxAhead = DaemonLeasePolicy::maxAheadNs;

TEST(DaemonLeasePolicyTest, LiveOnlyInTheSameBootWithinTheWindow) {
  struct Case {
    const char *name;
    std::optional<std::string_view> uuid;
    std::optional<std::uint64_t> until;
    std::optional<std::string> clockBoot;
    std::uint64_t uptime;
    Verdict expected;
  };
  // The cases keep string views into this string, so it has to outlive the table.
  const std::string boot = "A1B2-boot";
  // A lease from another boot that ends at 0 must give wrongBoot, not expired, which pins the
  // session check before the time checks. Zero end at zero uptime is live, since 0 is not below 0.
  const Case cases[] = {
      {"end equals uptime", boot, now, boot, now, Verdict::live},
      {"end 120 s ahead", boot, now + maxAhead, boot, now, Verdict::live},
      {"end 120 s + 1 ns ahead", boot, now + maxAhead + 1, boot, now, Verdict::implausible},
      {"end 1 ns behind", boot, now - 1, boot, now, Verdict::expired},
      {"empty uuid", "", now, boot, now, Verdict::missing},
      {"absent uuid", std::nullopt, now, boot, now, Verdict::missing},
      {"absent end", boot, std::nullopt, boot, now, Verdict::missing},
      {"clock boot absent", boot, now, std::nullopt, now, Verdict::wrongBoot},
      {"other boot", boot, now, "other", now, Verdict::wrongBoot},
      {"case differs", "a1b2-boot", now, boot, now, Verdict::wrongBoot},
      {"other boot and expired", boot, 0, "other", now, Verdict::wrongBoot},
      {"max end at uptime 0", boot, std::numeric_limits<std::uint64_t>::max(), boot, 0,
       Verdict::implausible},
      {"zero end at uptime 0", boot, 0, boot, 0, Verdict::live},
  };
  for (const auto &c : cases) {
    const DaemonLeaseClock clock{c.clockBoot, c.uptime};
    EXPECT_EQ(DaemonLeasePolicy::evaluate(c.uuid, c.until, clock), c.expected) << c.name;
    EXPECT_EQ(DaemonLeasePolicy::isLive(c.uuid, c.until, clock), c.expected == Verdict::live)
        << c.name;
  }
}

} // namespace
} // namespace qm
