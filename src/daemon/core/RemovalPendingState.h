#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The pending protected removal this device knows of, stored in state.json
// under "removalPending".
struct RemovalPendingState {
  std::int64_t actionId = 0;         // the backend's "delete_daemon" action
  std::optional<std::string> origin; // e.g. "in_app", "app_missing"
  std::optional<double> expiresAt;   // wall-clock epoch seconds
  std::optional<std::string> owner;  // RemovalOwner::fingerprint of the credential

  bool operator==(const RemovalPendingState &) const = default;

  json::Json toJson() const;
  // Strict: json::DecodeError when actionId is missing, null or not an integer,
  // or an optional key has the wrong type.
  static RemovalPendingState fromJson(const json::Json &value);
};

// The engine's in-memory record of a removal waiting for its commit; never
// persisted.
struct RemovalAwaitingCommit {
  std::int64_t id = 0;
  std::string owner;

  bool operator==(const RemovalAwaitingCommit &) const = default;
};

} // namespace qm
