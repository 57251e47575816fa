#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The process's start instant and the boot session, as the lock-in records
// and leases read them. Both read the process-wide real clocks.
namespace LockInClock {

struct ProcessStart {
  std::uint64_t continuousNs = 0;
  std::uint64_t uptimeNs = 0;
};

// Taken once, at first use, and kept for the life of the process.
const ProcessStart &processStart();

// The boot session identifier; nullopt when it cannot be read or is empty.
std::optional<std::string> bootSessionUUID();

} // namespace LockInClock
} // namespace qm
