/*
 * Parses the address to bytes and rules out the ranges that lead to no other host. Dotted text
 * goes straight to the IPv4 check; IPv6 text is compared by prefix, and a mapped address is judged
 * by the IPv4 address in its last four bytes.
 */
#include "base/net/ConnectableAddress.h"

#include "base/net/Nat64Prefix.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <string>

namespace qm::net {

namespace {

bool connectableIPv4(const IPv4Bytes &bytes) {
  const std::uint8_t first = bytes[0];
  return first != 0 && first != 127 && first < 224 && !(first == 169 && bytes[1] == 254);
}

} // namespace

bool isConnectable(std::string_view address) {
  if (address.find('\0') != std::string_view::npos) {
    return false;
  }
  if (address.find('.') != std::string_view::npos && address.find(':') == std::string_view::npos) {
    IPv4Bytes bytes{};
    const std::string text(address);
    return ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1 && connectableIPv4(bytes);
  }
  const auto bytes = parseIPv6(address);
  if (!bytes) {
    return false;
  }
  const auto zeroUpTo = [&](std::size_t end) {
    return std::all_of(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(end),
                       [](std::uint8_t byte) { return byte == 0; });
  };
  // ::/96 holds the unspecified address, loopback and the IPv4-compatible
  // block, none of which is routed.
  if (zeroUpTo(12)) {
    return false;
  }
  if (zeroUpTo(10) && (*bytes)[10] == 0xFF && (*bytes)[11] == 0xFF) {
    return connectableIPv4({(*bytes)[12], (*bytes)[13], (*bytes)[14], (*bytes)[15]});
  }
  const std::uint8_t first = (*bytes)[0];
  // The mask keeps the top two bits of the second byte: fe80 to febf match, fec0 does not.
  if (first == 0xFF || (first == 0xFE && ((*bytes)[1] & 0xC0) == 0x80)) {
    return false;
  }
  static constexpr std::array<std::uint8_t, 8> discard{0x01, 0x00, 0, 0, 0, 0, 0, 0};
  return !std::equal(discard.begin(), discard.end(), bytes->begin());
}

} // namespace qm::net
