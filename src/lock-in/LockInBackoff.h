#pragma once

namespace qm {

// A sender's retry delay: 30 s, doubling up to 3600 s; 0 means none in force.
// Kept in memory only.
struct LockInBackoff {
  double current = 0;

  bool operator==(const LockInBackoff &) const = default;

  // Moves to the next delay and returns it in seconds.
  double advance();
  void reset() { current = 0; }
};

} // namespace qm
