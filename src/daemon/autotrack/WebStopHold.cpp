/*
 * Stores a stop hold as JSON and reads it back. The two cause functions mirror each other, so a
 * new cause needs a branch in both; otherwise it would be saved as "stop" or read back as no
 * cause.
 */
#include "daemon/autotrack/WebStopHold.h"

#include "daemon/autotrack/StateFileDate.h"

namespace qm {

std::string_view toString(WebHoldCause cause) {
  switch (cause) {
  case WebHoldCause::stop:
    return "stop";
  case WebHoldCause::depletion:
    return "depletion";
  }
  // Only a value that matches no case gets here, and it is written as a stop.
  return "stop";
}

std::optional<WebHoldCause> webHoldCauseFromString(std::string_view text) {
  if (text == "stop") {
    return WebHoldCause::stop;
  }
  if (text == "depletion") {
    return WebHoldCause::depletion;
  }
  return std::nullopt;
}

json::Json WebStopHold::toJson() const {
  json::Json out = json::Json::object();
  out["domain"] = domain;
  out["id"] = id;
  out["sessionId"] = sessionId;
  out["createdAt"] = statefile::dateToJson(createdAt);
  if (cause) {
    out["cause"] = std::string(toString(*cause));
  }
  return out;
}

WebStopHold WebStopHold::fromJson(const json::Json &value) {
  const json::Json &object = json::requireObject(value, "WebStopHold");
  WebStopHold hold;
  hold.domain = json::requireString(object, "domain");
  hold.id = json::requireString(object, "id");
  hold.sessionId = json::requireString(object, "sessionId");
  hold.createdAt = statefile::requireDate(object, "createdAt");
  // An unknown text leaves the cause empty, so the hold itself still loads, and a later toJson()
  // omits the key.
  if (auto text = json::lenientString(object, "cause")) {
    hold.cause = webHoldCauseFromString(*text);
  }
  return hold;
}

} // namespace qm
