#pragma once

#include <optional>
#include <string>

namespace qm {

// Why the backend answered an app auto-track open without a session.
struct AutoTrackOpenRefusal {
  std::optional<std::string> refused;
  bool dailyCapReached = false;

  bool operator==(const AutoTrackOpenRefusal &) const = default;
};

} // namespace qm
