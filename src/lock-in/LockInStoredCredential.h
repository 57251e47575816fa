#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The app's lock-in credential as the secret store keeps it. It holds the
// token: it goes only to the secret store, never to a log or a plain file.
struct LockInStoredCredential {
  std::int64_t schema = 1;
  std::string token;
  std::string deviceId;
  // The normalised API base the credential belongs to; absent when unknown.
  std::optional<std::string> backend;

  bool operator==(const LockInStoredCredential &) const = default;

  // Keys are the field names; "backend" is left out when absent.
  json::Json toJson() const;
  // nullopt on a missing key or a wrong type; the caller checks the values.
  static std::optional<LockInStoredCredential> fromJson(const json::Json &value);
};

} // namespace qm
