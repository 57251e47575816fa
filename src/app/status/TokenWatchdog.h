#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm {

// Watches the daemon's "auth token invalid" report, fed once per successful
// status poll. The first report of a streak asks the page to hand its token
// over again; a streak of five asks the shell to reload the page, latched
// and spaced by a doubling back-off, at most five times per streak. Times
// are app-clock seconds, so a change of the wall clock neither fires nor
// holds back a reload.
namespace TokenWatchdog {

inline constexpr int kReloadThreshold = 5;
inline constexpr double kLatchTimeout = 30;
inline constexpr double kFirstBackoff = 30;
inline constexpr double kBackoffCap = 300;
inline constexpr int kMaxReloadAttempts = 5;

struct State {
  bool authTokenInvalidLast = false;
  int authInvalidPollStreak = 0;
  bool reloadInProgress = false;
  std::optional<double> reloadLatchDeadline;
  std::optional<double> reloadNextAttempt;
  double reloadBackoff = kFirstBackoff;
  int reloadAttempts = 0;
  bool operator==(const State &) const = default;
};

struct Step {
  State next;
  // Send the page the token-refresh event.
  bool signalRefresh = false;
  // Ask the shell to reload the page; its answer goes to reloadAnswered().
  bool askReload = false;
  std::vector<std::string> lines; // for standard error
};

Step feed(const State &state, bool invalid, double now);
// The shell's answer to askReload: `started` when it is reloading the page.
Step reloadAnswered(const State &state, bool started, double now);

} // namespace TokenWatchdog

} // namespace qm
