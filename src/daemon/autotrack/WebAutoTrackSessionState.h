#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// One metered web session (one per domain), kept in state.json under
// "webSessions". Dates are wall-clock epoch seconds. A present reblockEpoch
// means the session is closing.
struct WebAutoTrackSessionState {
  std::string domain;
  std::string sessionId;
  std::string deviceId;
  std::optional<double> lastHeartbeatSentAt;
  std::optional<double> reblockEpoch;
  double openedAt = 0;
  std::optional<std::int64_t> openToken;
  std::optional<bool> stopRequested;
  std::optional<bool> holdCreated;
  std::optional<bool> adoptedOrphan;
  std::optional<bool> depletionClose;

  bool operator==(const WebAutoTrackSessionState &) const = default;

  // Absent optional fields are left out, never written as null.
  json::Json toJson() const;
  // Strict: throws json::DecodeError on a missing or null required key or a
  // wrongly typed value; unknown keys are ignored.
  static WebAutoTrackSessionState fromJson(const json::Json &value);
};

} // namespace qm
