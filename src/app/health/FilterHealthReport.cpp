/*
 * Turns the filter's state into the report sent to the daemon and picks which of the daemon's
 * answers are worth a log line. The sequence object must live across reports, since it holds the
 * last sent time and the last logged refusal.
 */
#include "app/health/FilterHealthReport.h"

#include "base/log/LogLine.h"

#include <algorithm>
#include <cmath>

namespace qm {

json::Json filterHealthReport(std::string_view state, std::uint64_t observedAtNs,
                              std::uint64_t sentAtNs) {
  return {
      {"schema", 1}, {"state", state}, {"observed_at_ns", observedAtNs}, {"sent_at_ns", sentAtNs}};
}

json::Json FilterHealthReportSequence::makeReport(const FilterHealth &filter, double now,
                                                  std::uint64_t nowNs) {
  std::string_view state = stateName(filter.state(now));
  std::optional<double> age = filter.observationAge(now);
  if (!age) {
    state = "cantCheck";
    age = 0.0;
  }
  // In double: an age beyond the clock's reading (or beyond 64 bits) is 0.
  const double ageNs = std::round(std::max(0.0, *age) * 1e9);
  const std::uint64_t observedAtNs =
      ageNs >= static_cast<double>(nowNs) ? 0 : nowNs - static_cast<std::uint64_t>(ageNs);
  // Readings of 5000, 5000 and 4000 give 5000, 5001 and 5002.
  lastSentAtNanos = std::max(lastSentAtNanos + 1, nowNs);
  return filterHealthReport(state, observedAtNs, lastSentAtNanos);
}

std::optional<std::string>
FilterHealthReportSequence::handleResult(const std::optional<std::string> &result) {
  if (!result) {
    return std::nullopt;
  }
  if (*result == "accepted") {
    lastLoggedResult.reset();
    return std::nullopt;
  }
  // Only the latest refusal is remembered, so two refusals that alternate are each logged again.
  if (lastLoggedResult == *result) {
    return std::nullopt;
  }
  lastLoggedResult = *result;
  return kResultLogPrefix + log::escapeOutside(*result);
}

} // namespace qm
