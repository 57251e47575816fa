#pragma once

#include "daemon/backend/BackendError.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm {

// The backend's answer on whether this account was deleted
// (BackendSync::AccountDeletionStatus). Decoded strictly: a missing or
// null "deleted", or a present value of another JSON type, fails the answer.
struct AccountDeletionStatus {
  static constexpr std::string_view path = "/tasks/account-deletion-status/";
  static constexpr const char *activeStatus = "active";

  bool deleted = false;
  std::string status = "unknown";
  std::optional<std::string> erasureScheduledAt;
  std::optional<std::string> deletedAt;
  std::optional<std::string> notice;

  bool operator==(const AccountDeletionStatus &) const = default;

  static std::variant<AccountDeletionStatus, DecodeFailure> decode(std::string_view bytes);
};

} // namespace qm
