#pragma once

namespace qm::BeaconLeaseV2 {

// The outage-release phase. Only the initial phase exists so far: idle, with
// no boot id, no lease, no chain origin and no high-water marks.
struct PhaseV2 {
  enum class Kind { idle };
  Kind kind = Kind::idle;

  bool operator==(const PhaseV2 &) const = default;
  static PhaseV2 idle() { return {}; }
};

} // namespace qm::BeaconLeaseV2
