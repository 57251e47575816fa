#pragma once

#include "base/json/Json.h"

#include <optional>

namespace qm {

// The last account-deletion time the app acted upon, so a deletion the
// daemon reports at every status poll clears the credential once.
struct LockInDeletionWatch {
  std::optional<double> lastSeen;

  bool operator==(const LockInDeletionWatch &) const = default;

  // {"lastSeen": seconds}, the key left out when absent.
  json::Json toJson() const;
  static std::optional<LockInDeletionWatch> fromJson(const json::Json &value);
};

} // namespace qm
