#pragma once

#include "app/health/FilterHealth.h"
#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The report the app attaches to every status request, so that the daemon
// knows whether the content filter is on: {"schema": 1, "state": ...,
// "observed_at_ns": ..., "sent_at_ns": ...}. Nanoseconds are on the clock
// the daemon checks them against (the continuous clock).
json::Json filterHealthReport(std::string_view state, std::uint64_t observedAtNs,
                              std::uint64_t sentAtNs);

// Builds the reports of one app process and reads the daemon's answers.
struct FilterHealthReportSequence {
  static constexpr const char *kResultLogPrefix =
      "[DeviceSetup] daemon answered the filter report: ";

  std::uint64_t lastSentAtNanos = 0;
  // The last refusal logged; cleared by an "accepted".
  std::optional<std::string> lastLoggedResult;

  // `filter` carries the filter manager's approval flag; `now` is app-clock
  // seconds and `nowNs` the continuous clock read at the same moment. A state
  // without an observation age goes out as "cantCheck", never "checking".
  // "sent_at_ns" rises strictly from report to report.
  json::Json makeReport(const FilterHealth &filter, double now, std::uint64_t nowNs);

  // The reply's "filter_health_result", when present. Returns the line to log:
  // each distinct refusal once, until a report is accepted again.
  std::optional<std::string> handleResult(const std::optional<std::string> &result);
};

} // namespace qm
