#pragma once

#include "lock-in/LockInClock.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// What the previous daemon run left in filter_state.json, read at start-up
// before anything writes that file again, and what it says about the time
// the content filter went without a live lease.
namespace LeaseHoleProbe {

inline constexpr const char *fileName = "filter_state.json";
// The file holds the published lists; anything larger was not written by us.
inline constexpr std::size_t maxFileBytes = 16 * 1024 * 1024;

// The lease members of the file; each may be absent.
struct Lease {
  std::optional<std::string> bootSessionUUID;
  std::optional<std::uint64_t> untilUptimeNs;
  std::optional<std::uint64_t> writtenContinuousNs;
  std::optional<std::uint64_t> processStartContinuousNs;

  bool operator==(const Lease &) const = default;
};

struct Read {
  enum class Kind {
    lease,      // the file was read; `lease` holds its lease members
    missing,    // no file
    unreadable, // not readable, not JSON of that shape, or "schemaVersion" not 1
  };
  Kind kind = Kind::missing;
  Lease lease;

  static Read ofLease(Lease lease) { return {Kind::lease, std::move(lease)}; }
  static Read missing() { return {Kind::missing, {}}; }
  static Read unreadable() { return {Kind::unreadable, {}}; }

  bool operator==(const Read &) const = default;
};

struct Finding {
  enum class Kind {
    none,         // nothing to record
    leaseMissing, // no readable lease file: heartbeats say "lease_missing"
    hole,         // the lease lapsed in this boot before this process started
  };
  Kind kind = Kind::none;
  // For a hole, on the continuous clock: [fromNs, toNs].
  std::uint64_t fromNs = 0;
  std::uint64_t toNs = 0;
  // The lapsed lease's deadline on the uptime clock.
  std::uint64_t leaseUntilUptimeNs = 0;

  static Finding none() { return {}; }
  static Finding leaseMissing() { return {Kind::leaseMissing, 0, 0, 0}; }
  static Finding hole(std::uint64_t fromNs, std::uint64_t toNs, std::uint64_t untilUptimeNs) {
    return {Kind::hole, fromNs, toNs, untilUptimeNs};
  }

  bool operator==(const Finding &) const = default;
};

// Reads "filter_state.json" in the state directory. Members other than
// "schemaVersion" and the four lease members are ignored; a member of the
// wrong type makes the file unreadable.
Read read(const std::string &stateDir);

// The start-up finding from the previous lease, the current boot session and
// this process's start on both clocks. A lease still live at start, from
// another boot or without a deadline gives nothing; a lapsed one gives a hole
// that ends at the process start and never reaches before the boot began.
Finding derive(const Read &previous, const std::optional<std::string> &currentBoot,
               const LockInClock::ProcessStart &processStart);

} // namespace LeaseHoleProbe
} // namespace qm
