/*
 * Maps how the filter activation ended to a delay and a log reason.
 */
#include "app/shell/LaunchActivationOutcome.h"

namespace qm {

LaunchRelease LaunchRelease::afterActivation(const LaunchActivationOutcome &outcome) {
  using Kind = LaunchActivationOutcome::Kind;
  // The flag counts only for completed and failed; with a reboot still pending it is ignored and
  // the page is released at once.
  const bool replacedRunningFilter =
      (outcome.kind == Kind::completed || outcome.kind == Kind::failed) && outcome.replaced;
  if (replacedRunningFilter) {
    return {2.0, "released (filter activation settled + 2.0s replace grace)"};
  }
  return {0.0, "released (filter activation settled)"};
}

LaunchRelease LaunchRelease::atDeadline() { return {5.0, "released (deadline)"}; }

} // namespace qm
