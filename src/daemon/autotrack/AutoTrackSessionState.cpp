/*
 * Converts a session record to and from its JSON form in the state file. Both directions spell out
 * the same keys, so a key renamed in only one of them breaks the round trip: a required field then
 * fails to load and an optional one silently comes back absent.
 */
#include "daemon/autotrack/AutoTrackSessionState.h"

#include "base/json/PutIfPresent.h"
#include "daemon/autotrack/StateFileDate.h"

namespace qm {

json::Json AutoTrackSessionState::toJson() const {
  json::Json out = json::Json::object();
  out["bundleId"] = bundleId;
  out["sessionId"] = sessionId;
  out["deviceId"] = deviceId;
  // Dates need converting to their stored form first, so these two are tested by hand instead of
  // going through putIfPresent.
  if (budgetEnd) {
    out["budgetEnd"] = statefile::dateToJson(*budgetEnd);
  }
  if (reblockEpoch) {
    out["reblockEpoch"] = statefile::dateToJson(*reblockEpoch);
  }
  out["openedAt"] = statefile::dateToJson(openedAt);
  json::putIfPresent(out, "openToken", openToken);
  json::putIfPresent(out, "closeConfirmed", closeConfirmed);
  json::putIfPresent(out, "reblockedWhileRunning", reblockedWhileRunning);
  json::putIfPresent(out, "adoptedOrphan", adoptedOrphan);
  return out;
}

AutoTrackSessionState AutoTrackSessionState::fromJson(const json::Json &value) {
  // Rejects anything but an object before a key is read.
  const json::Json &object = json::requireObject(value, "AutoTrackSessionState");
  AutoTrackSessionState s;
  s.bundleId = json::requireString(object, "bundleId");
  s.sessionId = json::requireString(object, "sessionId");
  s.deviceId = json::requireString(object, "deviceId");
  s.budgetEnd = statefile::optionalDate(object, "budgetEnd");
  s.reblockEpoch = statefile::optionalDate(object, "reblockEpoch");
  s.openedAt = statefile::requireDate(object, "openedAt");
  s.openToken = json::optionalInt64(object, "openToken");
  s.closeConfirmed = json::optionalBool(object, "closeConfirmed");
  s.reblockedWhileRunning = json::optionalBool(object, "reblockedWhileRunning");
  s.adoptedOrphan = json::optionalBool(object, "adoptedOrphan");
  return s;
}

} // namespace qm
