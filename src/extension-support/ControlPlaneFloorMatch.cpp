/*
 * Decides whether traffic is exempt because its host, or for the daemon's own traffic its address,
 * is on the floor lists.
 */
#include "extension-support/ControlPlaneFloorMatch.h"

#include "extension-support/FilterHostnamePolicy.h"

#include <algorithm>

namespace qm::ControlPlaneFloorMatch {

bool isFloored(std::optional<std::string_view> host, const DomainSet &floorHosts) {
  return FilterHostnamePolicy::isFloored(host, floorHosts);
}

bool isExempt(std::optional<std::string_view> host, std::optional<std::string_view> ip,
              const DomainSet &floorHosts, std::span<const std::string> floorIPs,
              bool isDaemonEgress) {
  if (host && isFloored(host, floorHosts)) {
    return true;
  }
  // An address match alone does not exempt other processes, and a missing address never matches.
  return isDaemonEgress && ip && std::find(floorIPs.begin(), floorIPs.end(), *ip) != floorIPs.end();
}

} // namespace qm::ControlPlaneFloorMatch
