/*
 * Compares two descriptors chunk by chunk with positioned reads, so neither file offset moves, and
 * ends at the first difference.
 */
#include "base/files/SameContents.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace qm::files {

std::optional<bool> sameContents(int a, int b, off_t size) {
  std::vector<char> left(64 * 1024);
  std::vector<char> right(left.size());
  for (off_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, left.size()));
    // A short count fails too, since bytes past it would be stale from the previous chunk.
    if (::pread(a, left.data(), want, at) != static_cast<ssize_t>(want) ||
        ::pread(b, right.data(), want, at) != static_cast<ssize_t>(want)) {
      return std::nullopt;
    }
    if (std::memcmp(left.data(), right.data(), want) != 0) {
      return false;
    }
    at += static_cast<off_t>(want);
  }
  return true;
}

} // namespace qm::files
