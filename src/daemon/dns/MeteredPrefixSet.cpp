/*
 * Turns textual IP addresses into network prefix strings, so that addresses from the same network
 * compare equal. Each text is tried as IPv4 first and then as IPv6, and a mapped address goes back
 * through the IPv4 path. Text that parses as neither gives nullopt, and collapse drops it.
 */
#include "daemon/dns/MeteredPrefixSet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <netinet/in.h>
#include <set>

namespace qm::MeteredPrefixSet {

std::optional<std::vector<std::uint8_t>> embeddedV4(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) {
    return std::nullopt;
  }
  const bool zeros = std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; });
  if (!zeros || bytes[10] != 0xFF || bytes[11] != 0xFF) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end());
}

std::optional<std::string> v4Prefix(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 4) {
    return std::nullopt;
  }
  const std::array<std::uint8_t, 4> masked{bytes[0], bytes[1], bytes[2], 0};
  char text[16];
  if (::inet_ntop(AF_INET, masked.data(), text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text) + "/24";
}

std::optional<std::string> prefix(const std::string &address) {
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) {
    return v4Prefix(v4);
  }
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, address.c_str(), v6.data()) != 1) {
    return std::nullopt;
  }
  // Has to come before the masking below: the IPv4 bytes sit at 12 to 15, and once they are zeroed
  // every mapped address would end as ::/48.
  if (const auto embedded = embeddedV4(v6)) {
    return v4Prefix(*embedded);
  }
  // Keeps 6 bytes, which is 48 bits: 2001:db8:abcd:1234::1 becomes 2001:db8:abcd::.
  std::fill(v6.begin() + 6, v6.end(), 0);
  char text[46];
  if (::inet_ntop(AF_INET6, v6.data(), text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text) + "/48";
}

std::vector<std::string> collapse(const std::vector<std::string> &addresses) {
  std::set<std::string> prefixes;
  for (const auto &address : addresses) {
    if (auto p = prefix(address)) {
      prefixes.insert(std::move(*p));
    }
  }
  return {prefixes.begin(), prefixes.end()};
}

} // namespace qm::MeteredPrefixSet
