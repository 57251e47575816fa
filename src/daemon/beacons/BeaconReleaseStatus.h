#pragma once

#include <optional>
#include <string>

namespace qm {

// The outage release as the status reply shows it: whether it is engaged,
// since when (wall seconds), until when its latest verdict stays fresh (wall
// seconds), and why ("signed_outage_chain" while engaged).
struct BeaconReleaseStatus {
  bool active = false;
  std::optional<double> since;
  std::optional<double> leaseUntil;
  std::optional<std::string> reason;

  bool operator==(const BeaconReleaseStatus &) const = default;
};

} // namespace qm
