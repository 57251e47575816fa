/*
 * Turns the backend's pending-action JSON into typed rows. The list decoder checks the bounds and
 * the outer shape first, then hands the elements one by one to the row decoder, whose empty result
 * means the element is skipped. So a fault in the outer document fails the call with an error,
 * while a fault inside one element costs that row alone. The helpers above them hold the rules for
 * dates, ids and text lengths.
 */
#include "daemon/backend/RemovalAppliedRow.h"

#include "daemon/backend/BackendSync.h"
#include "daemon/backend/JsonTruncation.h"

#include <cmath>

namespace qm {

namespace {

std::optional<double> date(const json::Json &object, const char *key) {
  const auto text = json::lenientString(object, key);
  return text ? BackendSync::parseServerDate(*text) : std::nullopt;
}

// A fraction is never dropped: 7.9 would name another action.
std::optional<std::int64_t> wholeId(const json::Json &object) {
  const auto found = object.find("id");
  // A float with no fraction passes, so 7.0 gives 7.
  if (found == object.end() || !found->is_number() ||
      (found->is_number_float() && found->get<double>() != std::trunc(found->get<double>()))) {
    return std::nullopt;
  }
  const auto id = truncatedInt64(*found);
  return id && *id >= 0 ? id : std::nullopt;
}

// An absent or non-string member counts as short enough. The size is in bytes: 64 passes, 65 does
// not, and a non-ASCII character uses more than one.
bool textTooLong(const json::Json &object, const char *key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string &>().size() > RemovalAppliedRow::kMaxTextBytes;
}

} // namespace

std::optional<RemovalAppliedRow> RemovalAppliedRow::decode(const json::Json &object) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto id = wholeId(object);
  auto actionType = json::lenientString(object, "action_type");
  if (!id || !actionType) {
    return std::nullopt;
  }
  // An overlong status or origin rejects the whole row, although a missing one is tolerated.
  for (const char *key : {"action_type", "status", "origin"}) {
    if (textTooLong(object, key)) {
      return std::nullopt;
    }
  }
  RemovalAppliedRow row;
  row.id = *id;
  row.actionType = std::move(*actionType);
  row.status = json::lenientString(object, "status").value_or("");
  const auto acked = object.find("device_acked_at");
  // Presence alone decides: any value but null counts as acknowledged, and its text is never
  // parsed as a date.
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
  // Checked before parsing, so the size bounds the parser's work too. Exactly 1048576 bytes still
  // pass.
  if (bytes.size() > kMaxListBytes) {
    return BackendError{DecodeFailure{"pending-action list is larger than 1 MiB"}};
  }
  const auto parsed = json::parse(bytes);
  if (!parsed) {
    return BackendError{DecodeFailure{"pending-action list is not JSON"}};
  }
  if (!parsed->is_array()) {
    return BackendError{SyncError::badResponse(SyncError::wrongShape)};
  }
  // Counts raw elements, including ones decode() would skip: 1001 elements fail even if one of
  // them is bad.
  if (parsed->size() > kMaxRows) {
    return BackendError{DecodeFailure{"pending-action list has more than 1000 rows"}};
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
