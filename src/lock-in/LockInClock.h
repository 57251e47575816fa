#pragma once

#include "platform/Clocks.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The process's start instant and the boot session, as the lock-in records
// and leases read them.
namespace LockInClock {

struct ProcessStart {
  std::uint64_t continuousNs = 0;
  std::uint64_t uptimeNs = 0;
};

// Taken from `clocks` once, at the first call, and kept for the life of the
// process; later calls return the same pair. Programs call it early at start.
const ProcessStart &processStart(const platform::Clocks &clocks);

// The boot session identifier; nullopt when it cannot be read or is empty.
std::optional<std::string> bootSessionUUID(const platform::Clocks &clocks);

} // namespace LockInClock
} // namespace qm
