#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The daemon's removal state as the app reads it from a status reply or the
// reply to a removal request. Only what passes every check is kept, so the
// page never sees a half-read removal.
struct RemovalSnapshot {
  enum class State { none, pending, committed, finishing };

  State state = State::none;
  std::optional<std::string> origin; // "in_app" or "app_missing"
  std::optional<double> expiresAt;   // seconds since 1970
  std::optional<std::uint64_t> actionId;
  std::optional<std::string> queueError; // an unknown code reads "unavailable"
  bool requesting = false;
  std::optional<std::string> account; // 1 to 32 ASCII digits
  std::string launch;                 // one daemon run
  std::uint64_t launchOrder = 0;      // orders runs
  std::uint64_t seq = 0;              // orders the replies of one run
  std::optional<double> finishingBy;  // committed or finishing only
  bool blockingOff = false;           // committed or finishing only

  // None unless `value` is a non-empty object with a known state, a launch of
  // 1 to 64 characters and both counters in 1 ..< 2^53.
  static std::optional<RemovalSnapshot> decode(const json::Json *value);

  bool operator==(const RemovalSnapshot &) const = default;
};

} // namespace qm
