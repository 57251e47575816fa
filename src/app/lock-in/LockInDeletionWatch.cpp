/*
 * Saves and restores the last deletion time as JSON, writing an empty object when there is none.
 */
#include "app/lock-in/LockInDeletionWatch.h"

namespace qm {

json::Json LockInDeletionWatch::toJson() const {
  json::Json object = json::Json::object();
  if (lastSeen) {
    object["lastSeen"] = *lastSeen;
  }
  return object;
}

std::optional<LockInDeletionWatch> LockInDeletionWatch::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "deletion watch");
    return LockInDeletionWatch{json::optionalDouble(object, "lastSeen")};
  } catch (const json::DecodeError &) {
    // Malformed input gives no watch at all, which differs from a watch without a time.
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

} // namespace qm
