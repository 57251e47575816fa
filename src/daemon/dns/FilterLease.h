#pragma once

#include "platform/Clocks.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The lease stamped into filter_state.json: the content filter enforces the
// file only until untilUptimeNs of the boot that wrote it, so a daemon that
// stops renewing it lets the filter fail open.
struct FilterLease {
  static constexpr std::uint64_t kLengthNs = 60'000'000'000ULL;

  std::string bootSessionUUID;
  std::uint64_t untilUptimeNs = 0;
  std::optional<std::uint64_t> writtenContinuousNs;
  std::optional<std::uint64_t> processStartContinuousNs;

  bool operator==(const FilterLease &) const = default;

  // Read afresh at every call; nullopt when unreadable or empty.
  static std::optional<std::string> readBootSessionUUID(const platform::Clocks &clocks);
  // A lease 60 s of uptime long from now; nullopt without a boot session.
  static std::optional<FilterLease> make(const platform::Clocks &clocks);
};

} // namespace qm
