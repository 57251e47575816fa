#pragma once

#include "base/json/Json.h"
#include "extension-support/DaemonLeaseClock.h"
#include "extension-support/DaemonLeasePolicy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The content filter's view of the daemon's "filter_state.json". The empty
// state (no schema, no rules, no lease) enforces nothing.
struct FilterEnforcementState {
  std::optional<std::int64_t> schemaVersion;
  bool shouldBlock = false;
  std::vector<std::string> blockedDomains;
  std::vector<std::string> blockedIPs;
  std::vector<std::string> meteredIPPrefixes;
  std::vector<std::string> meteredDomains;
  bool enforce = true;
  std::vector<std::string> controlPlaneFloorHosts;
  std::vector<std::string> controlPlaneFloorIPs;
  std::optional<std::string> leaseBootSessionUUID;
  std::optional<std::uint64_t> leaseUntilUptimeNs;

  bool operator==(const FilterEnforcementState &) const = default;

  static constexpr std::int64_t currentSchemaVersion = 1;

  // The eleven keys; the optional ones only when present.
  json::Json toJson() const;

  // Lenient: every key may be absent or null ("enforce" then defaults to
  // true); a wrong type fails the decode, except for the two lease keys, whose
  // bad values only make the lease absent. Other keys are ignored.
  static std::optional<FilterEnforcementState> fromJson(const json::Json &value);

  // The file's bytes decoded, and only schema version 1 accepted.
  static std::optional<FilterEnforcementState> decodeTrusted(std::string_view bytes);

  // Whether anything is to be enforced: metered rules count on their own,
  // blocked ones only while blocking is in force.
  bool enforcesRules() const;

  DaemonLeasePolicy::Verdict leaseVerdict(const DaemonLeaseClock &clock) const;
};

} // namespace qm
