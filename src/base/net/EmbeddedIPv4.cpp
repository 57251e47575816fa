#include "base/net/EmbeddedIPv4.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>

namespace qm::net {

namespace {

// The last four bytes as dotted text when the first twelve are `prefix`.
std::optional<std::string> under(std::string_view address,
                                 const std::array<std::uint8_t, 12> &prefix) {
  // Only IPv6 text; inet_pton reads a C string, so a NUL would cut it short.
  if (address.find(':') == std::string_view::npos || address.size() >= INET6_ADDRSTRLEN ||
      address.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, address.data(), address.size());
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET6, text, bytes) != 1 || !std::equal(prefix.begin(), prefix.end(), bytes)) {
    return std::nullopt;
  }
  char v4[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, bytes + 12, v4, sizeof v4) == nullptr) {
    return std::nullopt;
  }
  return std::string(v4);
}

} // namespace

std::optional<std::string> mappedIPv4(std::string_view address) {
  return under(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF});
}

std::optional<std::string> nat64IPv4(std::string_view address) {
  return under(address, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0});
}

} // namespace qm::net
