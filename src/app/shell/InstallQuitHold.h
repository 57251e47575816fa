#pragma once

namespace qm {

// A quit asked for while the blocking service is being installed waits until
// the install ends, so the administrator run is never cut off half-way.
struct InstallQuitHold {
  static constexpr const char *kQuitItemTitle = "Quitting after the install finishes…";
  static constexpr const char *kHeldLogLine =
      "[DaemonInstall] quit held until the blocking service install finishes";
  static constexpr const char *kProceedLogLine =
      "[DaemonInstall] install finished: proceeding with the held quit";

  enum class Answer { terminateNow, terminateLater };
  struct QuitDecision {
    Answer answer = Answer::terminateNow;
    // Hold starts now: queue the release on the install, retitle the Quit
    // item, log kHeldLogLine.
    bool startsHold = false;
    bool operator==(const QuitDecision &) const = default;
  };

  bool held = false;

  // The answer to a quit request.
  QuitDecision quitRequested(bool installInFlight);
  // The install ended: true when a held quit must now proceed (log
  // kProceedLogLine and confirm the termination).
  bool installFinished();

  bool operator==(const InstallQuitHold &) const = default;
};

} // namespace qm
