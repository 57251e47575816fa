/*
 * Keeps a failure count and an earliest next time per key: recordFailure raises the count and sets
 * the time, mayAttempt compares against it, and forget starts the key over.
 */
#include "daemon/autotrack/CloseRetryBackoff.h"

#include <algorithm>
#include <cmath>

namespace qm {

bool CloseRetryBackoff::mayAttempt(const std::string &sessionId, double now) const {
  const auto found = pending_.find(sessionId);
  return found == pending_.end() || now >= found->second.notBefore;
}

double CloseRetryBackoff::recordFailure(const std::string &sessionId, double now) {
  Pending &entry = pending_[sessionId];
  // Capped before the power grows without bound.
  const int doublings = std::min(entry.failures, 16);
  // With a first delay of 2 s, the third failure in a row waits 2 * 4 = 8 s; the ninth would wait
  // 512 s and is cut to 300.
  const double delay = std::min(firstDelay_ * std::ldexp(1.0, doublings), maximumDelay);
  ++entry.failures;
  entry.notBefore = now + delay;
  return delay;
}

void CloseRetryBackoff::forget(const std::string &sessionId) { pending_.erase(sessionId); }

std::optional<double> CloseRetryBackoff::nextAttemptAt(const std::string &sessionId) const {
  const auto found = pending_.find(sessionId);
  if (found == pending_.end()) {
    return std::nullopt;
  }
  return found->second.notBefore;
}

} // namespace qm
