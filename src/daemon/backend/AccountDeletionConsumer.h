#pragma once

#include <optional>

namespace qm {

// The account-deletion probe schedule (monotonic seconds), in memory only.
struct AccountDeletionConsumer {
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
};

} // namespace qm
