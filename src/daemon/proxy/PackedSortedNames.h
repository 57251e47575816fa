#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A set of names in byte order, held as one run of length-prefixed names
// instead of thousands of separately allocated strings: the engine keeps the
// hard set of the last tightening only to tell whether a later one grew.
class PackedSortedNames {
public:
  PackedSortedNames() = default;
  // Sorts, drops repeats and packs.
  explicit PackedSortedNames(std::vector<std::string> names);

  // Whether every name of `other` is one of these (std::includes).
  bool includes(const PackedSortedNames &other) const;

private:
  class Cursor;

  std::string bytes_;
};

} // namespace qm
