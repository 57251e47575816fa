#include "daemon/backend/RemovalAppliedRow.h"

#include "daemon/backend/BackendSync.h"
#include "daemon/backend/JsonTruncation.h"

namespace qm {

namespace {

std::optional<double> date(const json::Json &object, const char *key) {
  const auto text = json::lenientString(object, key);
  return text ? BackendSync::parseServerDate(*text) : std::nullopt;
}

} // namespace

std::optional<RemovalAppliedRow> RemovalAppliedRow::decode(const json::Json &object) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto id = truncatedInt64(object, "id");
  auto actionType = json::lenientString(object, "action_type");
  if (!id || !actionType) {
    return std::nullopt;
  }
  RemovalAppliedRow row;
  row.id = *id;
  row.actionType = std::move(*actionType);
  row.status = json::lenientString(object, "status").value_or("");
  const auto acked = object.find("device_acked_at");
  row.deviceAcked = acked != object.end() && !acked->is_null();
  row.thisDevice = json::lenientBool(object, "this_device");
  row.appliedAt = date(object, "applied_at");
  row.expiresAt = date(object, "expires_at");
  row.origin = json::lenientString(object, "origin");
  row.remainingSeconds = json::lenientDouble(object, "remaining_seconds");
  return row;
}

BackendResult<std::vector<RemovalAppliedRow>>
RemovalAppliedRow::decodeList(std::string_view bytes) {
  const auto parsed = json::parse(bytes);
  if (!parsed) {
    return BackendError{DecodeFailure{"pending-action list is not JSON"}};
  }
  if (!parsed->is_array()) {
    return BackendError{SyncError::badResponse(SyncError::wrongShape)};
  }
  std::vector<RemovalAppliedRow> rows;
  for (const auto &element : *parsed) {
    if (auto row = decode(element)) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

} // namespace qm
