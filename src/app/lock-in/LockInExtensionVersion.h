#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {

// The dotted version of the content-filter extension, as integer lists.
struct LockInExtensionVersion {
  // The short version ("short" in files; the word is taken in C++).
  std::vector<std::int64_t> shortVersion;
  std::vector<std::int64_t> build;

  // Both lists compare equal under order(): [1, 2] is the same as [1, 2, 0].
  bool sameAs(const LockInExtensionVersion &other) const;
  // Short versions first, build numbers only when those are equal.
  static int compare(const LockInExtensionVersion &a, const LockInExtensionVersion &b);

  // Dot-separated pieces of ASCII digits that fit a signed 64-bit integer;
  // nullopt for absent or empty text, an empty piece, any other character or
  // a piece too large.
  static std::optional<std::vector<std::int64_t>> parse(std::optional<std::string_view> text);
  // -1, 0 or 1; a missing element counts as 0.
  static int order(const std::vector<std::int64_t> &a, const std::vector<std::int64_t> &b);

  // {"short": [...], "build": [...]}
  json::Json toJson() const;
  static std::optional<LockInExtensionVersion> fromJson(const json::Json &value);
};

} // namespace qm
