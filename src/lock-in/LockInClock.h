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

  bool operator==(const ProcessStart &) const = default;
};

// Taken from `clocks` once, at the first call, and kept for the life of the
// process; later calls return the same pair whatever clocks they pass.
// Programs call it early at start so that it stands for the process start.
const ProcessStart &processStart(const platform::Clocks &clocks);

// The boot session identifier, read afresh at every call (up to its first
// zero byte); nullopt when it cannot be read or is empty.
std::optional<std::string> bootSessionUUID(const platform::Clocks &clocks);

} // namespace LockInClock
} // namespace qm
