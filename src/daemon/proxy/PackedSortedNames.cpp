/*
 * Packs sorted, distinct names into one string, each behind its length in native byte order, and
 * compares two such strings by walking a Cursor over each. The constructor's sort is what lets
 * includes() finish in a single pass.
 */
#include "daemon/proxy/PackedSortedNames.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qm {

namespace {
using Length = std::uint32_t;
} // namespace

// Walks the packed names in order.
class PackedSortedNames::Cursor {
public:
  explicit Cursor(const std::string &bytes) : rest_(bytes) { advance(); }

  bool done() const { return done_; }
  std::string_view name() const { return name_; }
  void advance() {
    // The end is judged by the bytes left, not by the name: an empty name still takes up a length
    // prefix.
    done_ = rest_.empty();
    if (done_) {
      return;
    }
    Length length = 0;
    // Copied because a prefix can sit at an unaligned offset: after "a" the next begins at byte 5.
    std::memcpy(&length, rest_.data(), sizeof length);
    name_ = rest_.substr(sizeof length, length);
    rest_.remove_prefix(sizeof length + length);
  }

private:
  std::string_view rest_;
  std::string_view name_;
  bool done_ = false;
};

PackedSortedNames::PackedSortedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::size_t size = 0;
  for (const auto &name : names) {
    size += sizeof(Length) + name.size();
  }
  bytes_.reserve(size);
  for (const auto &name : names) {
    const auto length = static_cast<Length>(name.size());
    bytes_.append(reinterpret_cast<const char *>(&length), sizeof length).append(name);
  }
}

bool PackedSortedNames::includes(const PackedSortedNames &other) const {
  Cursor mine(bytes_);
  for (Cursor theirs(other.bytes_); !theirs.done(); mine.advance()) {
    // Since `mine` only grows, a smaller `theirs` can no longer turn up.
    if (mine.done() || theirs.name() < mine.name()) {
      return false;
    }
    if (!(mine.name() < theirs.name())) {
      theirs.advance();
    }
  }
  return true;
}

} // namespace qm
