#pragma once

#include "base/json/Json.h"

#include <optional>

namespace qm::json {

// Sets `key` to the value when there is one; without one the key is left
// out, never written as null.
template <typename T>
void putIfPresent(Json &object, const char *key, const std::optional<T> &value) {
  if (value) {
    object[key] = *value;
  }
}

} // namespace qm::json
