#include "daemon/control/DaemonVerb.h"

#include <array>
#include <utility>

namespace qm {

namespace {

struct VerbRow {
  DaemonVerb verb;
  std::string_view name;
  DaemonVerbTier tier;
};

constexpr std::array<VerbRow, 10> verbTable{{
    {DaemonVerb::ping, "ping", DaemonVerbTier::open},
    {DaemonVerb::getStatus, "get_status", DaemonVerbTier::teamPeer},
    {DaemonVerb::setAuthToken, "set_auth_token", DaemonVerbTier::teamPeer},
    {DaemonVerb::setDeviceToken, "set_device_token", DaemonVerbTier::teamPeer},
    {DaemonVerb::forceSync, "force_sync", DaemonVerbTier::teamPeer},
    {DaemonVerb::mintCapability, "mint_capability", DaemonVerbTier::nativeHost},
    {DaemonVerb::meteredOpenSet, "metered_open_set", DaemonVerbTier::nativeHost},
    {DaemonVerb::meteredSensorGone, "metered_sensor_gone", DaemonVerbTier::nativeHost},
    {DaemonVerb::queueRemoval, "queue_removal", DaemonVerbTier::macApp},
    {DaemonVerb::cancelRemoval, "cancel_removal", DaemonVerbTier::macApp},
}};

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
