/*
 * Cuts NAT64 prefixes out of IPv6 addresses and reads the IPv4 addresses embedded under them. The
 * table in positionsFor decides both which prefix lengths exist and where the embedded bytes lie,
 * and the rest leans on it. Prefixes are learned in two ways, from DNS64 answers and from a
 * router's option, and both go through Nat64Prefix::of, so equal prefixes compare equal whatever
 * address they came from.
 */
#include "base/net/Nat64Prefix.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace qm::net {

namespace {

// Where each of the IPv4 address's four bytes sits in an address under a
// prefix of that length: the embedding runs on from the prefix's end and
// steps over byte 8.
std::optional<std::array<std::size_t, 4>> positionsFor(int length) {
  // For /40 the prefix fills bytes 0 to 4, so the address takes 5, 6 and 7, skips 8 and ends at 9.
  // A /96 starts at 12, already past byte 8.
  switch (length) {
  case 32:
    return std::array<std::size_t, 4>{4, 5, 6, 7};
  case 40:
    return std::array<std::size_t, 4>{5, 6, 7, 9};
  case 48:
    return std::array<std::size_t, 4>{6, 7, 9, 10};
  case 56:
    return std::array<std::size_t, 4>{7, 9, 10, 11};
  case 64:
    return std::array<std::size_t, 4>{9, 10, 11, 12};
  case 96:
    return std::array<std::size_t, 4>{12, 13, 14, 15};
  default:
    return std::nullopt;
  }
}

// Tried longest first: the /96 form of a gateway is by far the most common.
constexpr int lengthsToTry[] = {96, 64, 56, 48, 40, 32};

} // namespace

std::optional<Nat64Prefix> Nat64Prefix::of(const IPv6Bytes &address, int length) {
  if (!positionsFor(length)) {
    return std::nullopt;
  }
  Nat64Prefix prefix;
  prefix.length = length;
  // Each accepted length is a whole number of bytes. Those past it keep their zeros, which
  // operator== relies on: 2001:db8:64:ffff::1 cut at 48 copies 6 bytes and gives 2001:db8:64::/48.
  std::copy_n(address.begin(), static_cast<std::size_t>(length / 8), prefix.bytes.begin());
  return prefix;
}

std::string Nat64Prefix::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(length);
}

const Nat64Prefix &wellKnownNat64Prefix() {
  static const Nat64Prefix prefix{{0x00, 0x64, 0xFF, 0x9B}, 96};
  return prefix;
}

const Nat64Prefix &localUseNat64Prefix() {
  static const Nat64Prefix prefix{{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48};
  return prefix;
}

std::optional<IPv4Bytes> embeddedIPv4(const IPv6Bytes &address, const Nat64Prefix &prefix) {
  const auto positions = positionsFor(prefix.length);
  const auto prefixBytes = static_cast<std::size_t>(prefix.length / 8);
  // The length is checked first, so the comparison runs only with a byte count that fits the
  // 16-byte arrays.
  if (!positions ||
      !std::equal(prefix.bytes.begin(), prefix.bytes.begin() + prefixBytes, address.begin())) {
    return std::nullopt;
  }
  IPv4Bytes embedded{};
  for (std::size_t i = 0; i < embedded.size(); ++i) {
    embedded[i] = address[(*positions)[i]];
  }
  return embedded;
}

std::vector<Nat64Prefix> prefixesFromIPv4OnlyAnswers(std::span<const IPv6Bytes> addresses) {
  static constexpr IPv4Bytes first{192, 0, 0, 170};
  static constexpr IPv4Bytes second{192, 0, 0, 171};
  std::vector<Nat64Prefix> found;
  for (const IPv6Bytes &address : addresses) {
    for (const int length : lengthsToTry) {
      const auto prefix = Nat64Prefix::of(address, length);
      // The prefix was cut from this same address at a supported length, so both optionals hold a
      // value and only the embedded bytes decide. For 2001:db8:c000:aa:: the lengths from 96 down
      // to 40 spell other addresses, and /32 reads bytes 4 to 7 as 192.0.0.170.
      const auto embedded = embeddedIPv4(address, *prefix);
      if (embedded && (*embedded == first || *embedded == second)) {
        if (std::find(found.begin(), found.end(), *prefix) == found.end()) {
          found.push_back(*prefix);
        }
        // One answer tells one prefix at most: the longest length that fits wins, even if that
        // prefix was found before.
        break;
      }
    }
  }
  return found;
}

std::optional<Nat64Prefix> pref64Option(std::span<const std::uint8_t> option) {
  constexpr std::uint8_t pref64Type = 38;
  // The prefix-length codes in order: 96, 64, 56, 48, 40 and 32 bits.
  constexpr int lengthOfCode[] = {96, 64, 56, 48, 40, 32};
  // The size test comes first, so the reads after it stay in bounds. The length byte counts units
  // of 8 bytes, hence 2 for 16.
  if (option.size() != 16 || option[0] != pref64Type || option[1] != 2) {
    return std::nullopt;
  }
  // The two bytes form one 16-bit field: 13 bits of lifetime in units of 8 seconds, then 3 bits of
  // code. 0x07 0x08 is 1800, which gives a lifetime of 225 units and code 0, a /96.
  const unsigned scaledLifetime = (unsigned{option[2]} << 8 | option[3]) >> 3;
  const unsigned code = option[3] & 0x7;
  if (scaledLifetime == 0 || code >= std::size(lengthOfCode)) {
    return std::nullopt;
  }
  IPv6Bytes bytes{};
  // The option carries 12 bytes, so the last 4 stay zero; Nat64Prefix::of then clears what a
  // shorter length leaves out.
  std::copy(option.begin() + 4, option.end(), bytes.begin());
  return Nat64Prefix::of(bytes, lengthOfCode[code]);
}

std::optional<IPv6Bytes> parseIPv6(std::string_view text) {
  // inet_pton reads a C string, so a NUL would cut it short.
  if (text.find(':') == std::string_view::npos || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char copy[INET6_ADDRSTRLEN] = {};
  // The length test above leaves room for at least one zero after the text, which ends the string
  // for inet_pton.
  std::memcpy(copy, text.data(), text.size());
  IPv6Bytes bytes{};
  if (::inet_pton(AF_INET6, copy, bytes.data()) != 1) {
    return std::nullopt;
  }
  return bytes;
}

std::string ipv4Text(const IPv4Bytes &address) {
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, address.data(), buffer, sizeof buffer);
  return buffer;
}

} // namespace qm::net
