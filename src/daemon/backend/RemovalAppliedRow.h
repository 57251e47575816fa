#pragma once

#include "base/json/Json.h"
#include "daemon/backend/BackendError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One pending-action row of the backend. Dates are seconds since 1970. Only a
// missing or mistyped "id" or "action_type" rejects a row; every other member
// falls back to empty or absent.
struct RemovalAppliedRow {
  std::int64_t id = 0;
  std::string actionType;
  std::string status;
  bool deviceAcked = false;
  std::optional<bool> thisDevice;
  std::optional<double> appliedAt;
  std::optional<double> expiresAt;
  std::optional<std::string> origin;
  std::optional<double> remainingSeconds;

  bool operator==(const RemovalAppliedRow &) const = default;

  // BackendSync::decodeRemovalRow: nullopt for a rejected row.
  static std::optional<RemovalAppliedRow> decode(const json::Json &object);
  // BackendSync::decodeAppliedDevice: the accepted rows of a JSON array, in
  // order (bad rows skipped); not JSON: the parser's error; JSON that is not
  // an array: `badResponse` -2.
  static BackendResult<std::vector<RemovalAppliedRow>> decodeList(std::string_view bytes);
};

} // namespace qm
