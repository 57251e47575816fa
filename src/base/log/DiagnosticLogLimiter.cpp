#include "base/log/DiagnosticLogLimiter.h"

namespace qm::log {

std::optional<int> DiagnosticLogLimiter::admit(const std::string &key, double now) {
  if (auto found = seen.find(key); found != seen.end()) {
    Seen &entry = found->second;
    if (relogEvery && now - entry.lastLoggedAt >= *relogEvery) {
      const int repeats = entry.repeats;
      entry = {now, 0};
      return repeats;
    }
    if (entry.logged < burst) {
      ++entry.logged;
      return 0;
    }
    ++entry.repeats;
    return std::nullopt;
  }
  if (seen.size() >= capacity) {
    seen.clear();
  }
  seen[key] = {now, 0};
  return 0;
}

} // namespace qm::log
