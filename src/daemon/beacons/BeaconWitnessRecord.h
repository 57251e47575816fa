#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The durable facts of an outage chain ("witness_record_v1.json"): the chain's
// origin (K2) with its boot and environment, the highest verdict sequence
// accepted per environment and beacon, and the last successful sync. Times
// are store seconds: the clock that runs from boot and counts time asleep.
struct BeaconWitnessRecord {
  using HighWater = std::map<std::string, std::int64_t>;
  static constexpr const char *clockBase = "clock_monotonic_v1";

  std::int64_t generation = 0;
  std::optional<std::string> bootId;
  std::optional<double> k2OriginMono;
  // The first layout's marks, without environment: read for migration only.
  std::optional<HighWater> legacyHighWater;
  std::optional<std::map<std::string, HighWater>> highWaterByEnv;
  std::optional<std::string> lastSuccessBootId;
  std::optional<double> lastSuccessStoreMono;
  std::optional<std::string> base;
  std::optional<std::string> scopeEnv;

  bool operator==(const BeaconWitnessRecord &) const = default;

  // The marks by environment, legacy marks attributed to `provenanceEnv`.
  std::map<std::string, HighWater> migratedHighWaterByEnv(const std::string &provenanceEnv) const;
  HighWater highWaterSlice(const std::string &env, const std::string &provenanceEnv) const;
  // The success stamp, only when it belongs to this boot and environment.
  std::optional<double> lastSuccess(const std::optional<std::string> &currentBootId,
                                    const std::string &currentEnv) const;

  // Absent fields are left out, never written as null.
  json::Json toJson() const;
  // Throws json::DecodeError for a missing or non-integer "generation" or a
  // member of the wrong type; unknown keys are ignored.
  static BeaconWitnessRecord fromJson(const json::Json &value);
};

} // namespace qm
