#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// One metered application session, kept in state.json under
// "autoTrackSessions". Dates are wall-clock epoch seconds.
//
// open: no reblockEpoch and closeConfirmed not true; closing: reblockEpoch set,
// a CLOSE is owed; confirmed closed (tombstone): closeConfirmed true together
// with reblockEpoch, kept only while the app must still be killed.
struct AutoTrackSessionState {
  std::string bundleId;
  std::string sessionId;
  std::string deviceId;
  std::optional<double> budgetEnd;
  std::optional<double> reblockEpoch;
  double openedAt = 0;
  std::optional<std::int64_t> openToken;
  std::optional<bool> closeConfirmed;
  std::optional<bool> reblockedWhileRunning;
  std::optional<bool> adoptedOrphan;

  bool operator==(const AutoTrackSessionState &) const = default;

  // Absent optional fields are left out, never written as null.
  json::Json toJson() const;
  // Strict: throws json::DecodeError on a missing or null required key or a
  // wrongly typed value; unknown keys are ignored.
  static AutoTrackSessionState fromJson(const json::Json &value);
};

} // namespace qm
