#pragma once

#include "base/json/Json.h"
#include "daemon/backend/BackendError.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One pending-action row of the backend. Dates are seconds since 1970. A row
// is rejected when its "id" is missing or not a whole number from 0 up, when
// "action_type" is missing or mistyped, or when one of its texts is longer
// than any the backend sends; every other member falls back to empty or
// absent.
struct RemovalAppliedRow {
  // Feeds are outside bytes: a larger answer is refused rather than read.
  static constexpr std::size_t kMaxListBytes = 1 << 20;
  static constexpr std::size_t kMaxRows = 1000;
  static constexpr std::size_t kMaxTextBytes = 64;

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
  // order (bad rows skipped); not JSON, or beyond the bounds above: a decode
  // failure; JSON that is not an array: `badResponse` -2.
  static BackendResult<std::vector<RemovalAppliedRow>> decodeList(std::string_view bytes);
};

} // namespace qm
