#include "daemon/dns/FilterState.h"

namespace qm {
namespace {

std::vector<std::string> requireStrings(const json::Json &object, std::string_view key) {
  std::vector<std::string> out;
  for (const auto &item : json::requireArray(object, key)) {
    if (!item.is_string()) {
      throw json::DecodeError(std::string(key) + ": not a list of strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

} // namespace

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
  if (leaseBootSessionUUID) {
    out["leaseBootSessionUUID"] = *leaseBootSessionUUID;
  }
  if (leaseUntilUptimeNs) {
    out["leaseUntilUptimeNs"] = *leaseUntilUptimeNs;
  }
  if (leaseWrittenContinuousNs) {
    out["leaseWrittenContinuousNs"] = *leaseWrittenContinuousNs;
  }
  if (leaseProcessStartContinuousNs) {
    out["leaseProcessStartContinuousNs"] = *leaseProcessStartContinuousNs;
  }
  return out;
}

FilterState FilterState::fromJson(const json::Json &value) {
  const json::Json &object = json::requireObject(value, "filter state");
  FilterState state;
  state.schemaVersion = json::requireInt64(object, "schemaVersion");
  state.shouldBlock = json::requireBool(object, "shouldBlock");
  state.blockedDomains = requireStrings(object, "blockedDomains");
  state.blockedIPs = requireStrings(object, "blockedIPs");
  state.meteredIPPrefixes = requireStrings(object, "meteredIPPrefixes");
  state.meteredDomains = requireStrings(object, "meteredDomains");
  state.enforce = json::requireBool(object, "enforce");
  state.controlPlaneFloorHosts = requireStrings(object, "controlPlaneFloorHosts");
  state.controlPlaneFloorIPs = requireStrings(object, "controlPlaneFloorIPs");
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
