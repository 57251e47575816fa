/*
 * Advances the state of an invalid-token streak with two pure functions: each takes the old State
 * and returns a Step holding the new one and what to do. The caller stores next after feed() and,
 * when askReload is set, passes that state on to reloadAnswered(). Attempts are counted and the
 * back-off grows only there, so an unanswered request uses up nothing.
 */
#include "app/status/TokenWatchdog.h"

#include <algorithm>

namespace qm::TokenWatchdog {

Step feed(const State &state, bool invalid, double now) {
  Step step;
  if (!invalid) {
    return step; // a valid report resets everything
  }
  State s = state;
  if (!s.authTokenInvalidLast) {
    step.signalRefresh = true;
    step.lines.push_back("auth_token_invalid: signalled SPA to re-forward daemon token");
  }
  ++s.authInvalidPollStreak;
  // An expired latch is dropped before askReload is worked out, so a poll exactly at the deadline
  // can ask again.
  if (s.reloadInProgress && s.reloadLatchDeadline && now >= *s.reloadLatchDeadline) {
    s.reloadInProgress = false;
  }
  step.askReload = s.authInvalidPollStreak >= kReloadThreshold && !s.reloadInProgress &&
                   s.reloadAttempts < kMaxReloadAttempts &&
                   (!s.reloadNextAttempt || now >= *s.reloadNextAttempt);
  s.authTokenInvalidLast = true;
  step.next = s;
  return step;
}

Step reloadAnswered(const State &state, bool started, double now) {
  Step step;
  State s = state;
  const std::string head =
      "auth_token_invalid persisted " + std::to_string(s.authInvalidPollStreak) + " polls → ";
  if (started) {
    s.reloadInProgress = true;
    s.reloadLatchDeadline = now + kLatchTimeout;
    ++s.reloadAttempts;
    // The wait uses the back-off before it doubles: 30, 60, 120, 240, then 300 instead of 480.
    s.reloadNextAttempt = now + s.reloadBackoff;
    s.reloadBackoff = std::min(s.reloadBackoff * 2, kBackoffCap);
    step.lines.push_back(head + "reloading WebView (attempt " + std::to_string(s.reloadAttempts) +
                         "/" + std::to_string(kMaxReloadAttempts) + ")");
  } else {
    step.lines.push_back(head + "reload deferred: shell load in progress");
  }
  step.next = s;
  return step;
}

} // namespace qm::TokenWatchdog
