/*
 * Translates a filter state to and from JSON, with the same fixed keys in both directions.
 * Encoding goes through toJson(); decoding from text goes through decode(), which parses and then
 * hands the value to fromJson(). The two differ in how they report bad input: fromJson() throws,
 * while decode() turns that into an empty result.
 */
#include "daemon/dns/FilterState.h"

#include "base/json/PutIfPresent.h"

namespace qm {

// FilterStateEncoding iterates this object and picks members by key, so renaming a key here means
// changing fromJson() and that class's tables too.
json::Json FilterState::toJson() const {
  json::Json out = json::Json::object();
  out["schemaVersion"] = schemaVersion;
  out["shouldBlock"] = shouldBlock;
  out["blockedDomains"] = blockedDomains;
  out["blockedIPs"] = blockedIPs;
  out["meteredIPPrefixes"] = meteredIPPrefixes;
  out["meteredDomains"] = meteredDomains;
  out["enforce"] = enforce;
  out["controlPlaneFloorHosts"] = controlPlaneFloorHosts;
  out["controlPlaneFloorIPs"] = controlPlaneFloorIPs;
  json::putIfPresent(out, "leaseBootSessionUUID", leaseBootSessionUUID);
  json::putIfPresent(out, "leaseUntilUptimeNs", leaseUntilUptimeNs);
  json::putIfPresent(out, "leaseWrittenContinuousNs", leaseWrittenContinuousNs);
  json::putIfPresent(out, "leaseProcessStartContinuousNs", leaseProcessStartContinuousNs);
  return out;
}

FilterState FilterState::fromJson(const json::Json &value) {
  const json::Json &object = json::requireObject(value, "filter state");
  FilterState state;
  // The version is carried, not judged: another integer decodes as well.
  state.schemaVersion = json::requireInt64(object, "schemaVersion");
  state.shouldBlock = json::requireBool(object, "shouldBlock");
  state.blockedDomains = json::requireStringList(object, "blockedDomains");
  state.blockedIPs = json::requireStringList(object, "blockedIPs");
  state.meteredIPPrefixes = json::requireStringList(object, "meteredIPPrefixes");
  state.meteredDomains = json::requireStringList(object, "meteredDomains");
  state.enforce = json::requireBool(object, "enforce");
  state.controlPlaneFloorHosts = json::requireStringList(object, "controlPlaneFloorHosts");
  state.controlPlaneFloorIPs = json::requireStringList(object, "controlPlaneFloorIPs");
  // Each lease field is read on its own, so a text holding just one of them still decodes; readers
  // must check each optional.
  state.leaseBootSessionUUID = json::optionalString(object, "leaseBootSessionUUID");
  state.leaseUntilUptimeNs = json::optionalUInt64(object, "leaseUntilUptimeNs");
  state.leaseWrittenContinuousNs = json::optionalUInt64(object, "leaseWrittenContinuousNs");
  state.leaseProcessStartContinuousNs =
      json::optionalUInt64(object, "leaseProcessStartContinuousNs");
  return state;
}

std::optional<FilterState> FilterState::decode(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed) {
    return std::nullopt;
  }
  try {
    return fromJson(*parsed);
  } catch (const json::DecodeError &) {
    return std::nullopt;
  }
}

} // namespace qm
