#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// filter_state.json: the only channel through which the daemon tells the
// content filter what to enforce. The four lease fields are present together
// or not at all in what the daemon writes.
struct FilterState {
  std::int64_t schemaVersion = 1;
  bool shouldBlock = false;
  std::vector<std::string> blockedDomains;
  std::vector<std::string> blockedIPs;
  std::vector<std::string> meteredIPPrefixes;
  std::vector<std::string> meteredDomains;
  bool enforce = false;
  std::vector<std::string> controlPlaneFloorHosts;
  std::vector<std::string> controlPlaneFloorIPs;
  std::optional<std::string> leaseBootSessionUUID;
  std::optional<std::uint64_t> leaseUntilUptimeNs;
  std::optional<std::uint64_t> leaseWrittenContinuousNs;
  std::optional<std::uint64_t> leaseProcessStartContinuousNs;

  bool operator==(const FilterState &) const = default;

  // Every list is written, empty or not; absent lease fields are left out.
  json::Json toJson() const;
  // The nine keys up to controlPlaneFloorIPs are required; the lease keys are
  // optional; unknown keys are ignored. json::DecodeError on a missing key or
  // a wrong type.
  static FilterState fromJson(const json::Json &value);
  // nullopt when the text is not JSON or fromJson() rejects it.
  static std::optional<FilterState> decode(std::string_view text);
};

} // namespace qm
