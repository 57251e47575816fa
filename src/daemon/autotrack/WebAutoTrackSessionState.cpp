/*
 * Converts a web session row to and from its JSON object. Both directions spell out the same keys,
 * so a field added to one must be added to the other or it is lost between save and load. An
 * absent optional stays distinct from false or 0 in both directions.
 */
#include "daemon/autotrack/WebAutoTrackSessionState.h"

#include "base/json/PutIfPresent.h"
#include "daemon/autotrack/StateFileDate.h"

namespace qm {

json::Json WebAutoTrackSessionState::toJson() const {
  json::Json out = json::Json::object();
  out["domain"] = domain;
  out["sessionId"] = sessionId;
  out["deviceId"] = deviceId;
  // The date has to be dereferenced for the conversion, and doing that to an empty optional is
  // undefined behaviour, hence the test first.
  if (lastHeartbeatSentAt) {
    out["lastHeartbeatSentAt"] = statefile::dateToJson(*lastHeartbeatSentAt);
  }
  if (reblockEpoch) {
    out["reblockEpoch"] = statefile::dateToJson(*reblockEpoch);
  }
  out["openedAt"] = statefile::dateToJson(openedAt);
  json::putIfPresent(out, "openToken", openToken);
  json::putIfPresent(out, "stopRequested", stopRequested);
  json::putIfPresent(out, "holdCreated", holdCreated);
  json::putIfPresent(out, "adoptedOrphan", adoptedOrphan);
  json::putIfPresent(out, "depletionClose", depletionClose);
  return out;
}

WebAutoTrackSessionState WebAutoTrackSessionState::fromJson(const json::Json &value) {
  const json::Json &object = json::requireObject(value, "WebAutoTrackSessionState");
  WebAutoTrackSessionState s;
  // The readers throw on bad input, and s is a local, so a caller gets either a complete row or
  // the exception.
  s.domain = json::requireString(object, "domain");
  s.sessionId = json::requireString(object, "sessionId");
  s.deviceId = json::requireString(object, "deviceId");
  s.lastHeartbeatSentAt = statefile::optionalDate(object, "lastHeartbeatSentAt");
  s.reblockEpoch = statefile::optionalDate(object, "reblockEpoch");
  s.openedAt = statefile::requireDate(object, "openedAt");
  s.openToken = json::optionalInt64(object, "openToken");
  s.stopRequested = json::optionalBool(object, "stopRequested");
  s.holdCreated = json::optionalBool(object, "holdCreated");
  s.adoptedOrphan = json::optionalBool(object, "adoptedOrphan");
  s.depletionClose = json::optionalBool(object, "depletionClose");
  return s;
}

} // namespace qm
