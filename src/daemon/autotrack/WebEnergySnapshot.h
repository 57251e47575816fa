#pragma once

namespace qm {

// The energy view the web auto-track step decides on: the balance now, whether
// coins count, and whether an outage release is in force.
struct WebEnergySnapshot {
  double energy = 0;
  bool coinsEnabled = true;
  bool outageRelease = false;

  bool operator==(const WebEnergySnapshot &) const = default;
};

} // namespace qm
