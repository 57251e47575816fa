/*
 * Decides per key whether a repeated line is logged, counting the ones held back.
 */
#include "base/log/DiagnosticLogLimiter.h"

namespace qm::log {

std::optional<int> DiagnosticLogLimiter::admit(const std::string &key, double now,
                                               Account account) {
  if (Seen *entry = seen_.find(key)) {
    if (relogEvery_ && now - entry->lastLoggedAt >= *relogEvery_) {
      // Read before the reset, which also returns `logged` to 1: with a burst of 3, two more lines
      // then pass.
      const int repeats = entry->repeats;
      *entry = {now, 0};
      return repeats;
    }
    if (entry->logged < burst_) {
      ++entry->logged;
      return 0;
    }
    ++entry->repeats;
    return std::nullopt;
  }
  seen_.takeReplacingOwnOldest(account, key, Seen{now, 0});
  return 0;
}

} // namespace qm::log
