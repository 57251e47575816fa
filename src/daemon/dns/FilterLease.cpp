/*
 * Builds a lease from clock readings, and gives up before taking them when the boot session is
 * unreadable.
 */
#include "daemon/dns/FilterLease.h"

#include "lock-in/LockInClock.h"

namespace qm {

std::optional<std::string> FilterLease::readBootSessionUUID(const platform::Clocks &clocks) {
  return LockInClock::bootSessionUUID(clocks);
}

std::optional<FilterLease> FilterLease::make(const platform::Clocks &clocks) {
  auto boot = readBootSessionUUID(clocks);
  if (!boot) {
    return std::nullopt;
  }
  // An uptime of 5 s gives an end at 65 s; the continuous reading is stored as read.
  const std::uint64_t uptime = clocks.uptimeNs();
  const std::uint64_t continuous = clocks.continuousNs();
  return FilterLease{std::move(*boot), uptime + kLengthNs, continuous,
                     LockInClock::processStart(clocks).continuousNs};
}

} // namespace qm
