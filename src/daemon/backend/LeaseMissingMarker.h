#pragma once

#include "base/json/Json.h"
#include "lock-in/LockInAccount.h"

#include <cstddef>
#include <optional>
#include <string>

namespace qm {

// Says that the daemon started in this boot without a readable lease file, for
// the account that saw it. While it is pending, that account's heartbeats say
// "lease_missing" true; it ends with the first heartbeat the backend accepts.
struct LeaseMissingMarker {
  static constexpr const char *fileName = "lock_in_lease_missing.json";
  static constexpr std::size_t maxFileBytes = 64 * 1024;

  std::string bootSessionUUID;
  LockInAccount account;

  bool operator==(const LeaseMissingMarker &) const = default;

  // {"bootSessionUUID", "account"}; both required, no schema number.
  json::Json toJson() const;
  static std::optional<LeaseMissingMarker> fromJson(const json::Json &value);

  // Writes the marker atomically, owner-only from the start (0600): it names
  // the account. Without a path there is nothing to do: true.
  bool save(const std::optional<std::string> &path) const;
  // nullopt when there is no path, no file, or the file does not decode.
  static std::optional<LeaseMissingMarker> load(const std::optional<std::string> &path);
  // Removes the file; a failure (an absent file included) is ignored.
  static void deleteFile(const std::optional<std::string> &path);
};

} // namespace qm
