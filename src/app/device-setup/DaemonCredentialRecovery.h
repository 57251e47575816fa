#pragma once

#include <optional>
#include <string>

namespace qm {

struct BlockingStatus;

// When to ask the web page to hand the user's token to the daemon again: at
// once, then backing off 10 s, 20 s, ... up to 300 s while the daemon still
// holds no token; a healthy status or a new daemon run starts over.
struct DaemonCredentialRecovery {
  static constexpr double kFirstInterval = 10;
  static constexpr double kMaxInterval = 300;

  std::optional<double> nextSignalAt; // none: ask at the next chance
  double interval = kFirstInterval;
  std::optional<std::string> lastBootId;

  // `now` is in seconds on the caller's uptime clock; only differences count.
  bool shouldSignal(const BlockingStatus &status, double now);

private:
  void reset();
};

} // namespace qm
