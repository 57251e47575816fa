#include "daemon/proxy/PublicAddress.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

namespace qm {
namespace {

struct Prefix4 {
  std::uint32_t network;
  int bits;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

constexpr std::array<Prefix4, 14> kNonPublic4 = {{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 3}, // 224.0.0.0 and everything above
}};

struct Prefix6 {
  std::array<std::uint8_t, 16> network;
  int bits;
};

constexpr std::array<Prefix6, 13> kNonPublic6 = {{
    {{0xff}, 8},                                      // multicast
    {{0xfe, 0x80}, 10},                               // link-local
    {{0xfe, 0xc0}, 10},                               // site-local
    {{0xfc}, 7},                                      // unique local
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                   // documentation
    {{}, 96},                                         // ::, ::1, IPv4-compatible
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96}, // IPv4-mapped
    {{0, 0x64, 0xff, 0x9b}, 96},                      // NAT64
    {{0, 0x64, 0xff, 0x9b, 0, 0x01}, 48},             // local NAT64
    {{0x01, 0x00}, 64},                               // discard-only
    {{0x20, 0x02}, 16},                               // 6to4
    {{0x20, 0x01, 0x00, 0x00}, 32},                   // Teredo
    {{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48},       // benchmarking
}};

bool inPrefix(const std::uint8_t *address, const Prefix6 &prefix) {
  const int whole = prefix.bits / 8;
  if (std::memcmp(address, prefix.network.data(), static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  const int rest = prefix.bits % 8;
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (prefix.network[static_cast<std::size_t>(whole)] & mask);
}

} // namespace

bool isPublicSockaddr(const sockaddr *address, socklen_t length) {
  if (address == nullptr) {
    return false;
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    const std::uint32_t host = ntohl(in.sin_addr.s_addr);
    for (const auto &prefix : kNonPublic4) {
      const std::uint32_t mask = prefix.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix.bits);
      if ((host & mask) == (prefix.network & mask)) {
        return false;
      }
    }
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    for (const auto &prefix : kNonPublic6) {
      if (inPrefix(in6.sin6_addr.s6_addr, prefix)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

} // namespace qm
