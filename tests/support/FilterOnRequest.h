#pragma once

// A "get_status" carrying a report that the content filter is on, as the app
// sends it: stamped now on the continuous clock, the clock the daemon reads
// reports with, and sent after `sentAfter`.

#include "base/json/Json.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <time.h>

namespace qm::testing {

inline std::string filterOnRequest(std::uint64_t sentAfter = 0) {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto nanos = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                     static_cast<std::uint64_t>(now.tv_nsec);
  return json::compact(json::Json{{"type", "get_status"},
                                  {"filter_health",
                                   {{"schema", 1},
                                    {"state", "on"},
                                    {"observed_at_ns", nanos},
                                    {"sent_at_ns", std::max(nanos, sentAfter + 1)}}}});
}

} // namespace qm::testing
