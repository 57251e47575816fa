/*
 * Judges each presence reading against the times remembered from earlier calls, after the clock
 * checks have had their chance to drop a stale absence.
 */
#include "daemon/apps/AppPresencePolicy.h"

namespace qm {

AppPresencePolicy::Verdict AppPresencePolicy::observe(AppPresence reading, AwakeInstant awake,
                                                      ElapsedInstant elapsed) {
  // The offset grows only while asleep; the two clocks' zeros differ, so
  // only its changes mean anything.
  const double offset = elapsed.seconds - awake.seconds;
  if (lastSleepOffset && offset - *lastSleepOffset > sleepThresholdSeconds) {
    absentSince.reset();
  }
  lastSleepOffset = offset;
  // A start in the future would give a negative duration and stretch the grace.
  if (absentSince && awake < *absentSince) {
    absentSince.reset();
  }

  switch (reading) {
  case AppPresence::incomplete:
    if (!incompleteSince || awake < *incompleteSince) {
      incompleteSince = awake;
    }
    if (awake.seconds - incompleteSince->seconds < incompleteToleranceSeconds) {
      // While tolerated, an incomplete bundle also ends a running absence, so the full grace
      // follows the 300 s.
      absentSince.reset();
      return Verdict::paused;
    }
    break;
  case AppPresence::present:
    incompleteSince.reset();
    absentSince.reset();
    return Verdict::present;
  // The absence start is kept: absent at 0, failed at 5, absent at 12 is gone.
  case AppPresence::observationFailed:
    incompleteSince.reset();
    return Verdict::paused;
  case AppPresence::absent:
    incompleteSince.reset();
    break;
  }

  if (!absentSince) {
    absentSince = awake;
  }
  return awake.seconds - absentSince->seconds >= absenceGraceSeconds ? Verdict::gone
                                                                     : Verdict::absentWithinGrace;
}

} // namespace qm
