/*
 * Turns the raw account-deletion answer into a status or a DecodeFailure. Text that is not JSON
 * gives a fixed message, while a DecodeError from a field reader is caught and passes on its own
 * message, so callers handle both through the variant.
 */
#include "daemon/backend/AccountDeletionStatus.h"

#include "base/json/Json.h"

namespace qm {

std::variant<AccountDeletionStatus, DecodeFailure>
AccountDeletionStatus::decode(std::string_view bytes) {
  const auto parsed = json::parse(bytes);
  if (!parsed) {
    return DecodeFailure{"account-deletion status is not JSON"};
  }
  try {
    const auto &object = json::requireObject(*parsed, "account-deletion status");
    AccountDeletionStatus status;
    status.deleted = json::requireBool(object, "deleted");
    // An absent status falls back to "unknown", but one of another JSON type fails the whole
    // answer.
    status.status = json::optionalString(object, "status").value_or("unknown");
    status.erasureScheduledAt = json::optionalString(object, "erasure_scheduled_at");
    status.deletedAt = json::optionalString(object, "deleted_at");
    status.notice = json::optionalString(object, "notice");
    return status;
  } catch (const json::DecodeError &error) {
    return DecodeFailure{error.what()};
  }
}

} // namespace qm
