#pragma once

#include <optional>
#include <string>
#include <variant>

namespace qm {

// The account-deletion probe schedule (monotonic seconds), in memory only.
struct AccountDeletionConsumer {
  // No re-arming for this long after "not deleted"; the probe cadence once
  // latched or once the first minute of retries has passed.
  static constexpr double holdSeconds = 300;
  static constexpr double slowProbeSeconds = 300;
  // Failed probes are retried on every timer tick for this long after arming.
  static constexpr double fastRetryWindowSeconds = 60;

  // What one probe found.
  struct NotDeleted {
    std::string status;
    bool operator==(const NotDeleted &) const = default;
  };
  struct NoAnswer {
    std::string reason;
    bool operator==(const NoAnswer &) const = default;
  };
  struct Deleted {
    bool operator==(const Deleted &) const = default;
  };
  using Outcome = std::variant<NotDeleted, NoAnswer, Deleted>;

  std::optional<double> armedAtMono;
  std::optional<double> latchedAtMono;
  std::optional<double> nextProbeMono;
  std::optional<double> holdUntilMono;
  bool inFlight = false;
  int probeCount = 0;

  bool operator==(const AccountDeletionConsumer &) const = default;

  bool isArmed() const { return armedAtMono.has_value(); }
  bool isLatched() const { return latchedAtMono.has_value(); }

  // Latched at `now` with the next probe due at `nextProbe`.
  static AccountDeletionConsumer latched(double now, double nextProbe) {
    AccountDeletionConsumer consumer;
    consumer.latchedAtMono = now;
    consumer.nextProbeMono = nextProbe;
    return consumer;
  }

  // The schedule after a probe's own result arrived at `now`.
  void probeCompleted(const Outcome &outcome, double now);
};

} // namespace qm
