#pragma once

#include "base/json/Json.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The account whose streak an observation concerns. It is named by a
// fingerprint of the token, never by the token itself.
struct LockInAccount {
  std::string tokenFingerprint;
  std::optional<std::string> userId;

  bool operator==(const LockInAccount &) const = default;

  // crypto::tokenFingerprint: the same text the removal owner records.
  static std::string fingerprint(std::string_view token);

  // Keys "tokenFingerprint" (required) and "userId" (left out when absent).
  json::Json toJson() const;
  static std::optional<LockInAccount> fromJson(const json::Json &value);
};

} // namespace qm
