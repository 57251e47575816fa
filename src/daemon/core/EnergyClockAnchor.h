#pragma once

#include <algorithm>

namespace qm {

// The server-side instant a formula was taken up at, tied to the daemon's
// continuous clock, so later readings of the formula do not depend on the
// local wall clock.
struct EnergyClockAnchor {
  double captureServerTime = 0; // seconds since 1970
  double anchorMonotonic = 0;   // continuous-clock seconds at that instant

  bool operator==(const EnergyClockAnchor &) const = default;

  // The anchor the frame ingest sets: the later of the local wall clock and
  // the formula's base time, at the current monotonic reading.
  static EnergyClockAnchor capture(double wallNow, double formulaBaseTime, double monotonicNow) {
    return EnergyClockAnchor{std::max(wallNow, formulaBaseTime), monotonicNow};
  }

  // The anchored time now; never earlier than the capture.
  double serverTimeAt(double monotonicNow) const {
    return captureServerTime + std::max(0.0, monotonicNow - anchorMonotonic);
  }
};

} // namespace qm
