#pragma once

#include "base/json/Json.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Bookkeeping of the removal that follows the application's disappearance,
// stored in state.json under "removalPath2". Every field is optional and left
// out of the file when absent; false and absent are different values.
struct RemovalPath2State {
  std::optional<std::string> lastKnownBundlePath;
  std::optional<bool> suppressRequeue;
  // Per console user id (decimal text): when the "cannot queue" notice was
  // recorded, as wall-clock epoch seconds.
  std::optional<std::map<std::string, double>> q2aNotified;
  // "<action id>:<user id>" entries whose queued notice was recorded.
  std::optional<std::vector<std::string>> queuedNotified;

  bool operator==(const RemovalPath2State &) const = default;

  json::Json toJson() const;
  // Strict: json::DecodeError on a wrongly typed value.
  static RemovalPath2State fromJson(const json::Json &value);
};

} // namespace qm
