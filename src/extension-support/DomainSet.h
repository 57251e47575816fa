#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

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
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  void insert(std::string_view domain);

  std::unordered_set<std::string, Hash, std::equal_to<>> domains_;
};

} // namespace qm
