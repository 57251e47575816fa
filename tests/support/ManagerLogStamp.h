#pragma once

// The stamp of a line of the sandbox's service manager log,
// "[2026-12-24T19:34:19.781Z] UNIT: ...", in seconds since 1970; 0 for a
// line without one.

#include "base/time/TimeFormat.h"

#include <string>

namespace qm::testing {

inline double managerLogStampOf(const std::string &line) {
  const auto end = line.find(']');
  if (line.empty() || line[0] != '[' || end == std::string::npos) {
    return 0;
  }
  return timefmt::parseISO8601(std::string_view(line).substr(1, end - 1)).value_or(0);
}

} // namespace qm::testing
