#pragma once

#include "base/log/LogLine.h"
#include "daemon/beacons/BeaconEndpoint.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm::BeaconKeys {

// Beacon environment: staging for a dev daemon, production otherwise.
enum class Env { production, staging };

// The built-in endpoints of an environment (one each). Their keys are
// placeholders that no verdict can satisfy.
std::vector<BeaconEndpoint> endpoints(Env environment);

// The name of the key setting in the state directory.
inline constexpr const char *configurationName = "beacon_keys.json";

// The endpoints with the trusted keys of the configuration file at `path`:
// {"publicKeysBase64": ["<44 base64 characters>", ...]}, read once at start.
// The file is trusted only when it is a regular file (not a link) owned by
// `ownerUid` that no group or other user can write; a missing file keeps the
// built-in keys silently, an untrusted or malformed one keeps them with a
// line in the log.
std::vector<BeaconEndpoint> withConfiguredKeys(std::vector<BeaconEndpoint> endpoints,
                                               const std::string &path, const log::Sink &log,
                                               std::uint32_t ownerUid = 0);

} // namespace qm::BeaconKeys
