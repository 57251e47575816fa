#pragma once

#include <optional>
#include <string>

namespace qm {

// The credential a lock-in sender holds while it builds or sends
// observations. The token is a secret: never log it, never persist it here.
struct LockInCredential {
  std::string token;
  std::string deviceId;
  std::optional<std::string> userId;

  bool operator==(const LockInCredential &) const = default;
};

} // namespace qm
