/*
 * Converts the record to JSON and back. Both directions use the same key names and the same
 * statefile date form for q2aNotified, so a change to one needs the matching change in the other,
 * or stored records stop reading back equal.
 */
#include "daemon/core/RemovalPath2State.h"

#include "base/json/PutIfPresent.h"
#include "daemon/autotrack/StateFileDate.h"

namespace qm {

json::Json RemovalPath2State::toJson() const {
  json::Json out = json::Json::object();
  json::putIfPresent(out, "lastKnownBundlePath", lastKnownBundlePath);
  json::putIfPresent(out, "suppressRequeue", suppressRequeue);
  // Tests presence, not emptiness: a present but empty map is written as {} and reads back
  // present.
  if (q2aNotified) {
    json::Json dates = json::Json::object();
    for (const auto &[user, at] : *q2aNotified) {
      dates[user] = statefile::dateToJson(at);
    }
    out["q2aNotified"] = std::move(dates);
  }
  json::putIfPresent(out, "queuedNotified", queuedNotified);
  return out;
}

RemovalPath2State RemovalPath2State::fromJson(const json::Json &value) {
  const json::Json &object = json::requireObject(value, "removalPath2");
  RemovalPath2State s;
  s.lastKnownBundlePath = json::optionalString(object, "lastKnownBundlePath");
  s.suppressRequeue = json::optionalBool(object, "suppressRequeue");
  if (const json::Json *dates = json::optionalMember(object, "q2aNotified")) {
    const json::Json &map = json::requireObject(*dates, "q2aNotified");
    std::map<std::string, double> out;
    for (const auto &[user, at] : map.items()) {
      out[user] = statefile::dateFromJson(at, "q2aNotified");
    }
    // Assigned only when the key was found, so a missing key leaves the field absent.
    s.q2aNotified = std::move(out);
  }
  s.queuedNotified = json::optionalStringList(object, "queuedNotified");
  return s;
}

} // namespace qm
