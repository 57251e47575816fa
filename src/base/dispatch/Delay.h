#pragma once

#include <chrono>
#include <cstdint>

namespace qm::dispatch::detail {

// Seconds as whole nanoseconds: negative and NaN become zero, and very long
// delays are capped (at about a century) so deadlines never overflow.
std::int64_t delayNs(double seconds);

std::chrono::steady_clock::time_point deadlineAfter(double seconds);

} // namespace qm::dispatch::detail
