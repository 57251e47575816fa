#pragma once

#include <map>
#include <optional>
#include <string>

namespace qm {

// Paces the re-sending of session CLOSEs the backend did not take, so a
// stalled or failing backend is not asked again every few seconds: the first
// retry may go 2 s after a failure, each further failure doubles the wait, up
// to 5 min. Times are the caller's monotonic seconds. The reshield time a
// CLOSE reports is the caller's and is never touched here.
class CloseRetryBackoff {
public:
  static constexpr double initialDelay = 2;
  static constexpr double maximumDelay = 300;

  CloseRetryBackoff() = default;
  // The same pacing for other requests keyed by text (web OPENs by domain).
  explicit CloseRetryBackoff(double firstDelay) : firstDelay_(firstDelay) {}

  // Whether a CLOSE of the session may be sent at `now`.
  bool mayAttempt(const std::string &sessionId, double now) const;
  // Notes a failed CLOSE at `now`; returns the wait before the next attempt.
  double recordFailure(const std::string &sessionId, double now);
  // The session's CLOSE was taken or settled (or the session is gone).
  void forget(const std::string &sessionId);
  // Forgets every session `keep` answers false for.
  template <typename Keep> void retainIf(Keep keep) {
    std::erase_if(pending_, [&](const auto &entry) { return !keep(entry.first); });
  }
  std::optional<double> nextAttemptAt(const std::string &sessionId) const;
  bool empty() const { return pending_.empty(); }

private:
  struct Pending {
    int failures = 0;
    double notBefore = 0;
  };
  double firstDelay_ = initialDelay;
  std::map<std::string, Pending> pending_;
};

} // namespace qm
