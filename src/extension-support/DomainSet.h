#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A list of domains prepared for the equal-or-under test, which runs for every
// new flow and every proxy admission. Entries are normalised once (HostName);
// a test then costs one hash look-up per label of the host instead of a scan of
// the list. Entries that normalise to nothing ("" or ".") are dropped, as the
// scan skips them.
class DomainSet {
public:
  DomainSet() = default;
  explicit DomainSet(std::span<const std::string> domains);
  DomainSet(std::initializer_list<std::string_view> domains);

  // True when the normalised host equals a listed domain or ends with "."
  // followed by one.
  bool containsEqualOrUnder(std::optional<std::string_view> host) const;

  bool empty() const { return domains_.empty(); }
  std::size_t size() const { return domains_.size(); }

private:
  // Where a name sits in `text_`.
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
  };

  void insert(std::string_view domain);
  std::string_view nameOf(const Entry &entry) const;
  // The slot holding `name`, or the empty slot where it would go.
  std::size_t slotOf(std::string_view name, std::size_t hash) const;
  bool contains(std::string_view name) const;
  // Room for `names` at most half full, sized once: the set never grows.
  void sizeSlots(std::size_t names);

  // A policy lists thousands of names: they are kept back to back in one
  // buffer, found through an open-addressed table of entry numbers, instead
  // of one node and one string allocated for each name.
  std::string text_;
  std::vector<Entry> domains_;
  // 0 = empty, else the entry's index + 1; a power of two in size.
  std::vector<std::uint32_t> slots_;
};

} // namespace qm
