#pragma once

#include "base/json/Json.h"

#include <optional>
#include <string_view>
#include <vector>

namespace qm {

// A daemon feed read one entry at a time: entries that `decode` cannot read
// are dropped, the rest keep their order; a member that is missing, null or
// not a list gives an empty list. One bad entry never costs the others.
template <class T, class Decode>
std::vector<T> lossyList(const json::Json &object, std::string_view key, Decode decode) {
  std::vector<T> entries;
  const json::Json *member = json::optionalMember(object, key);
  if (member == nullptr || !member->is_array()) {
    return entries;
  }
  for (const auto &element : *member) {
    if (std::optional<T> entry = decode(element)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

} // namespace qm
