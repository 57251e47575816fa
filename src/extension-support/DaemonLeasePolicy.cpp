/*
 * Grades a lease through a fixed series of checks, each with its own verdict, and reduces the
 * grade to yes or no for callers that need no reason.
 */
#include "extension-support/DaemonLeasePolicy.h"

namespace qm::DaemonLeasePolicy {

Verdict evaluate(std::optional<std::string_view> bootSessionUUID,
                 std::optional<std::uint64_t> untilUptimeNs, const DaemonLeaseClock &clock) {
  if (!bootSessionUUID || bootSessionUUID->empty() || !untilUptimeNs) {
    return Verdict::missing;
  }
  // Uptime restarts at each boot, so the two numbers can be compared only once the sessions are
  // known to match.
  if (!clock.bootSessionUUID || *clock.bootSessionUUID != *bootSessionUUID) {
    return Verdict::wrongBoot;
  }
  if (*untilUptimeNs < clock.uptimeNs) {
    return Verdict::expired;
  }
  // Subtracted only now that end >= uptime, so it cannot wrap.
  if (*untilUptimeNs - clock.uptimeNs > maxAheadNs) {
    return Verdict::implausible;
  }
  return Verdict::live;
}

bool isLive(std::optional<std::string_view> bootSessionUUID,
            std::optional<std::uint64_t> untilUptimeNs, const DaemonLeaseClock &clock) {
  return evaluate(bootSessionUUID, untilUptimeNs, clock) == Verdict::live;
}

} // namespace qm::DaemonLeasePolicy
