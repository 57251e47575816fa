/*
 * Parses and orders extension versions through LockInExtensionVersion; if either text does not
 * parse, compare() gives 0, so 0 alone does not prove two versions equal.
 */
#include "app/health/ExtensionVersionOrder.h"

#include "app/lock-in/LockInExtensionVersion.h"

namespace qm::ExtensionVersionOrder {

std::optional<std::vector<std::int64_t>> parse(std::string_view text) {
  return LockInExtensionVersion::parse(text);
}

int compare(std::string_view a, std::string_view b) {
  const auto left = parse(a);
  const auto right = parse(b);
  if (!left || !right) {
    return 0;
  }
  return LockInExtensionVersion::order(*left, *right);
}

} // namespace qm::ExtensionVersionOrder
