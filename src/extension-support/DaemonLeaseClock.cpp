/*
 * Builds lease clock readings from a shared platform::Clocks, keeping the first usable boot
 * session and taking the uptime anew for each reading.
 */
#include "extension-support/DaemonLeaseClock.h"

#include <utility>

namespace qm {

DaemonLeaseClock::Source::Source(std::shared_ptr<const platform::Clocks> clocks)
    : clocks_(std::move(clocks)) {}

std::optional<std::string> DaemonLeaseClock::Source::readBootSessionUUID() const {
  // Held across the platform read as well, so concurrent first callers cannot each fetch an id.
  std::lock_guard lock(bootLock_);
  if (cachedBootSession_) {
    return cachedBootSession_;
  }
  auto id = clocks_->bootSessionId();
  if (!id || id->empty()) {
    return std::nullopt;
  }
  cachedBootSession_ = std::move(id);
  return cachedBootSession_;
}

DaemonLeaseClock DaemonLeaseClock::Source::current() const {
  DaemonLeaseClock clock;
  clock.bootSessionUUID = readBootSessionUUID();
  clock.uptimeNs = clocks_->uptimeNs();
  return clock;
}

} // namespace qm
