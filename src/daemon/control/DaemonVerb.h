#pragma once

#include <optional>
#include <string_view>

namespace qm {

// The verbs of the control socket, each with the peer tier it needs.
enum class DaemonVerb {
  ping,
  getStatus,
  setAuthToken,
  setDeviceToken,
  forceSync,
  mintCapability,
  meteredOpenSet,
  meteredSensorGone,
  queueRemoval,
  cancelRemoval,
};

enum class DaemonVerbTier { open, teamPeer, nativeHost, macApp };

// Exact, case-sensitive match of the wire name.
std::optional<DaemonVerb> daemonVerbNamed(std::string_view name);
std::string_view daemonVerbName(DaemonVerb verb);
DaemonVerbTier daemonVerbTier(DaemonVerb verb);
// Whether the verb also needs a person (root, or a user with an active local
// session) besides its tier: it changes the device's account or requests or
// withdraws a removal.
bool daemonVerbNeedsPerson(DaemonVerb verb);
// As written in log lines.
std::string_view daemonVerbTierName(DaemonVerbTier tier);

} // namespace qm
