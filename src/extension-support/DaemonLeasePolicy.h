#pragma once

#include "extension-support/DaemonLeaseClock.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// The rule every reader of the daemon's published state applies before it
// trusts it: a lease is live only in the same boot session and while
// uptime <= end <= uptime + maxAheadNs. A lapsed lease means the daemon is
// gone, and the reader fails open.
namespace DaemonLeasePolicy {

// The lease length the daemon stamps; no reader decision uses it.
inline constexpr std::uint64_t ttlNs = 60'000'000'000ULL;
// The furthest a live lease's end may lie ahead of the reader's uptime.
inline constexpr std::uint64_t maxAheadNs = 120'000'000'000ULL;

enum class Verdict { live, missing, wrongBoot, expired, implausible };

Verdict evaluate(std::optional<std::string_view> bootSessionUUID,
                 std::optional<std::uint64_t> untilUptimeNs, const DaemonLeaseClock &clock);

bool isLive(std::optional<std::string_view> bootSessionUUID,
            std::optional<std::uint64_t> untilUptimeNs, const DaemonLeaseClock &clock);

} // namespace DaemonLeasePolicy
} // namespace qm
