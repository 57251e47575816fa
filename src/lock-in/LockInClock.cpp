#include "lock-in/LockInClock.h"

namespace qm::LockInClock {

const ProcessStart &processStart(const platform::Clocks &clocks) {
  // A function-local static is initialised exactly once, even when threads
  // race on the first call.
  static const ProcessStart start{clocks.continuousNs(), clocks.uptimeNs()};
  return start;
}

std::optional<std::string> bootSessionUUID(const platform::Clocks &clocks) {
  std::optional<std::string> id = clocks.bootSessionId();
  if (!id) {
    return std::nullopt;
  }
  if (const auto nul = id->find('\0'); nul != std::string::npos) {
    id->resize(nul);
  }
  if (id->empty()) {
    return std::nullopt;
  }
  return id;
}

} // namespace qm::LockInClock
