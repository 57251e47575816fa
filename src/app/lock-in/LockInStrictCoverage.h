#pragma once

#include "base/json/Json.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm {

// What the backend says about this machine's strict mode: whether it is on
// for the device, which controls it covers, and whether it is broken now.
// Tied to the account whose token fetched it.
struct LockInStrictCoverage {
  std::string tokenFingerprint;
  std::string deviceId;
  bool strictOn = false;
  std::set<std::string> coveredControls;
  std::optional<bool> strictBrokenNow;

  bool operator==(const LockInStrictCoverage &) const = default;

  // Answers larger than this are refused without being parsed.
  static constexpr std::size_t maxAnswerBytes = 1024 * 1024;

  // Device identifiers compare without ASCII letter case.
  static bool sameDevice(std::string_view a, std::string_view b);

  // The answer of the strict-mode endpoint (outside bytes). nullopt when it
  // is not a JSON object with a "devices" array of objects; a device missing
  // from it gives strict mode off. Wrongly typed optional members count as
  // false or empty.
  static std::optional<LockInStrictCoverage> parse(std::string_view body, std::string_view token,
                                                   const std::string &deviceId);

  // Keys are the field names; `coveredControls` an array; absent optionals
  // left out.
  json::Json toJson() const;
  static std::optional<LockInStrictCoverage> fromJson(const json::Json &value);
};

} // namespace qm
