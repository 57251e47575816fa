/*
 * One flag carries the hold between calls: the first quit during an install sets it, and the
 * install's end clears it.
 */
#include "app/shell/InstallQuitHold.h"

namespace qm {

InstallQuitHold::QuitDecision InstallQuitHold::quitRequested(bool installInFlight) {
  if (!held && installInFlight) {
    held = true;
    return {Answer::terminateLater, true};
  }
  return {held ? Answer::terminateLater : Answer::terminateNow, false};
}

bool InstallQuitHold::installFinished() {
  const bool wasHeld = held;
  held = false;
  return wasHeld;
}

} // namespace qm
