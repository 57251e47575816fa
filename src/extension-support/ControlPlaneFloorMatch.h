#pragma once

#include "extension-support/DomainSet.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// Flows no rule may cut: those to the daemon's control-plane floor hosts, from
// any process, and the daemon's own flows to the floor's resolved addresses.
namespace ControlPlaneFloorMatch {

bool isFloored(std::optional<std::string_view> host, const DomainSet &floorHosts);

// Addresses are compared as exact text: no normalisation, no prefixes.
bool isExempt(std::optional<std::string_view> host, std::optional<std::string_view> ip,
              const DomainSet &floorHosts, std::span<const std::string> floorIPs,
              bool isDaemonEgress);

} // namespace ControlPlaneFloorMatch
} // namespace qm
