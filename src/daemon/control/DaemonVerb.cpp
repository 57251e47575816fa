/*
 * Keeps the wire name, the tier and the person rule of each verb in one table and answers lookups
 * from it. A name is found by searching the rows, while a verb is used directly as the row's
 * index.
 */
#include "daemon/control/DaemonVerb.h"

#include <array>
#include <utility>

namespace qm {

namespace {

struct VerbRow {
  DaemonVerb verb;
  std::string_view name;
  DaemonVerbTier tier;
  bool needsPerson;
};

// The rows must stand in the order of the enum. setAuthToken has the value 2 and so must be the
// third row; a row out of place would give a verb another's tier. A new verb needs its row at the
// same position and a larger array size.
constexpr std::array<VerbRow, 10> verbTable{{
    {DaemonVerb::ping, "ping", DaemonVerbTier::open, false},
    {DaemonVerb::getStatus, "get_status", DaemonVerbTier::teamPeer, false},
    {DaemonVerb::setAuthToken, "set_auth_token", DaemonVerbTier::teamPeer, true},
    {DaemonVerb::setDeviceToken, "set_device_token", DaemonVerbTier::teamPeer, true},
    {DaemonVerb::forceSync, "force_sync", DaemonVerbTier::teamPeer, false},
    {DaemonVerb::mintCapability, "mint_capability", DaemonVerbTier::nativeHost, false},
    {DaemonVerb::meteredOpenSet, "metered_open_set", DaemonVerbTier::nativeHost, false},
    {DaemonVerb::meteredSensorGone, "metered_sensor_gone", DaemonVerbTier::nativeHost, false},
    {DaemonVerb::queueRemoval, "queue_removal", DaemonVerbTier::macApp, true},
    {DaemonVerb::cancelRemoval, "cancel_removal", DaemonVerbTier::macApp, true},
}};

// The verb must be one of the enum's named values, as the index is not checked.
const VerbRow &rowOf(DaemonVerb verb) { return verbTable[static_cast<std::size_t>(verb)]; }

} // namespace

std::optional<DaemonVerb> daemonVerbNamed(std::string_view name) {
  for (const auto &row : verbTable) {
    if (row.name == name) {
      return row.verb;
    }
  }
  return std::nullopt;
}

std::string_view daemonVerbName(DaemonVerb verb) { return rowOf(verb).name; }

DaemonVerbTier daemonVerbTier(DaemonVerb verb) { return rowOf(verb).tier; }

bool daemonVerbNeedsPerson(DaemonVerb verb) { return rowOf(verb).needsPerson; }

std::string_view daemonVerbTierName(DaemonVerbTier tier) {
  switch (tier) {
  case DaemonVerbTier::open:
    return "open";
  case DaemonVerbTier::teamPeer:
    return "teamPeer";
  case DaemonVerbTier::nativeHost:
    return "nativeHost";
  case DaemonVerbTier::macApp:
    return "macApp";
  }
  return "open";
}

} // namespace qm
