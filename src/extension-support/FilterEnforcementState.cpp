/*
 * Converts the filter state to and from JSON and decides whether it holds rules to enforce. Bytes
 * from the file go through decodeTrusted, which parses an object, hands it to fromJson for the
 * fields and then checks the version; fromJson alone accepts an absent or different version.
 */
#include "extension-support/FilterEnforcementState.h"

#include "extension-support/LenientJson.h"

namespace qm {

json::Json FilterEnforcementState::toJson() const {
  json::Json object = json::Json::object();
  if (schemaVersion) {
    object["schemaVersion"] = *schemaVersion;
  }
  object["shouldBlock"] = shouldBlock;
  object["blockedDomains"] = blockedDomains;
  object["blockedIPs"] = blockedIPs;
  object["meteredIPPrefixes"] = meteredIPPrefixes;
  object["meteredDomains"] = meteredDomains;
  object["enforce"] = enforce;
  object["controlPlaneFloorHosts"] = controlPlaneFloorHosts;
  object["controlPlaneFloorIPs"] = controlPlaneFloorIPs;
  LenientJson::putLease(object, leaseBootSessionUUID, leaseUntilUptimeNs);
  return object;
}

std::optional<FilterEnforcementState> FilterEnforcementState::fromJson(const json::Json &value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  // A key of the wrong type throws from the helpers below. Catching it here drops the half-filled
  // state, so a caller gets a complete state or none.
  try {
    FilterEnforcementState state;
    state.schemaVersion = json::optionalInt64(value, "schemaVersion");
    state.shouldBlock = json::optionalBool(value, "shouldBlock").value_or(false);
    state.blockedDomains = LenientJson::stringList(value, "blockedDomains");
    state.blockedIPs = LenientJson::stringList(value, "blockedIPs");
    state.meteredIPPrefixes = LenientJson::stringList(value, "meteredIPPrefixes");
    state.meteredDomains = LenientJson::stringList(value, "meteredDomains");
    // The defaults differ: a file that omits both flags has enforcement on but blocking off, so
    // its metered rules still apply and its blocked lists do not.
    state.enforce = json::optionalBool(value, "enforce").value_or(true);
    state.controlPlaneFloorHosts = LenientJson::stringList(value, "controlPlaneFloorHosts");
    state.controlPlaneFloorIPs = LenientJson::stringList(value, "controlPlaneFloorIPs");
    auto lease = LenientJson::lease(value);
    state.leaseBootSessionUUID = std::move(lease.bootSessionUUID);
    state.leaseUntilUptimeNs = lease.untilUptimeNs;
    return state;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

std::optional<FilterEnforcementState>
FilterEnforcementState::decodeTrusted(std::string_view bytes) {
  auto value = LenientJson::parseObject(bytes);
  if (!value) {
    return std::nullopt;
  }
  auto state = fromJson(*value);
  // An empty optional compares unequal to 1, so a missing version is refused here just like
  // version 2.
  if (!state || state->schemaVersion != currentSchemaVersion) {
    return std::nullopt;
  }
  return state;
}

bool FilterEnforcementState::enforcesRules() const {
  if (!enforce) {
    return false;
  }
  // Blocking with two empty lists has nothing to block and does not count. The floor lists are
  // left out because they only exempt hosts.
  const bool blocks = shouldBlock && (!blockedDomains.empty() || !blockedIPs.empty());
  return blocks || !meteredDomains.empty() || !meteredIPPrefixes.empty();
}

// enforcesRules does not look at the lease, so a state can hold rules whatever this verdict is.
DaemonLeasePolicy::Verdict
FilterEnforcementState::leaseVerdict(const DaemonLeaseClock &clock) const {
  return DaemonLeasePolicy::evaluate(leaseBootSessionUUID, leaseUntilUptimeNs, clock);
}

} // namespace qm
