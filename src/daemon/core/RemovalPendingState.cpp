/*
 * Converts a pending removal to JSON and back. actionId is the one required key, written every
 * time and demanded on reading; the others are left out when absent.
 */
#include "daemon/core/RemovalPendingState.h"

#include "base/json/PutIfPresent.h"
#include "daemon/autotrack/StateFileDate.h"

namespace qm {

json::Json RemovalPendingState::toJson() const {
  json::Json out = json::Json::object();
  out["actionId"] = actionId;
  json::putIfPresent(out, "origin", origin);
  // Dereferenced only when set; fromJson reads this date form back through optionalDate.
  if (expiresAt) {
    out["expiresAt"] = statefile::dateToJson(*expiresAt);
  }
  json::putIfPresent(out, "owner", owner);
  return out;
}

RemovalPendingState RemovalPendingState::fromJson(const json::Json &value) {
  const json::Json &object = json::requireObject(value, "removalPending");
  RemovalPendingState s;
  s.actionId = json::requireInt64(object, "actionId");
  s.origin = json::optionalString(object, "origin");
  s.expiresAt = statefile::optionalDate(object, "expiresAt");
  s.owner = json::optionalString(object, "owner");
  return s;
}

} // namespace qm
