#pragma once

#include "base/json/Json.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace qm {

// A JSON number read as a 64-bit integer with any fraction dropped (41.9 gives
// 41); nullopt for another type or a number outside the 64-bit range.
inline std::optional<std::int64_t> truncatedInt64(const json::Json &value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return json::asInt64(value);
  }
  if (!value.is_number_float()) {
    return std::nullopt;
  }
  constexpr double twoPow63 = 9223372036854775808.0;
  const double number = std::trunc(value.get<double>());
  if (!(number >= -twoPow63 && number < twoPow63)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

// The member `key` of an object read by truncatedInt64; nullopt when missing.
inline std::optional<std::int64_t> truncatedInt64(const json::Json &object, const char *key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto found = object.find(key);
  return found == object.end() ? std::nullopt : truncatedInt64(*found);
}

} // namespace qm
