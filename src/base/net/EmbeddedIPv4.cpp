/*
 * Gives the last four bytes of an IPv6 address as dotted text when the first twelve are the mapped
 * prefix. Comparing bytes makes the spelling irrelevant.
 */
#include "base/net/EmbeddedIPv4.h"

#include "base/net/Nat64Prefix.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qm::net {

std::optional<std::string> mappedIPv4(std::string_view address) {
  static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const auto bytes = parseIPv6(address);
  if (!bytes || !std::equal(mapped.begin(), mapped.end(), bytes->begin())) {
    return std::nullopt;
  }
  return ipv4Text({(*bytes)[12], (*bytes)[13], (*bytes)[14], (*bytes)[15]});
}

} // namespace qm::net
