#pragma once

#include <string>

namespace qm {

// How the launch-time activation of the content filter ended; produced once
// by the filter manager and awaited by the launch to release the page load.
struct LaunchActivationOutcome {
  enum class Kind { completed, failed, willCompleteAfterReboot, needsUserApproval, skipped };
  Kind kind = Kind::skipped;
  bool replaced = false; // completed or failed: it replaced a running filter
  bool operator==(const LaunchActivationOutcome &) const = default;
};

// When the launch releases the web page's first load, and the reason it logs.
struct LaunchRelease {
  double afterSeconds = 0;
  std::string reason;
  bool operator==(const LaunchRelease &) const = default;

  // A filter that replaced a running one gets 2 s to settle its network
  // changes before the page loads; any other outcome releases at once.
  static LaunchRelease afterActivation(const LaunchActivationOutcome &outcome);
  // The latest release, counted from the end of the launch sequence, when no
  // outcome came sooner. Only the first release of the two counts.
  static LaunchRelease atDeadline();
};

} // namespace qm
