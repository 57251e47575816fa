#pragma once

namespace qm {

// The process-wide outage-release flag. The outage release is its only writer
// (set just before a release engages, cleared when it lapses); the filter-state
// writer reads it each time it builds the published enforcement decision.
// Every read and write takes the gate's lock for that one access.
class OutageReleaseGate {
public:
  OutageReleaseGate() = delete;

  // False at process start.
  static bool active();
  static void setActive(bool active);
};

} // namespace qm
