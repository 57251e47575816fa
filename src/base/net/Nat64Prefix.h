#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

using IPv6Bytes = std::array<std::uint8_t, 16>;
using IPv4Bytes = std::array<std::uint8_t, 4>;

// A prefix under which a NAT64 gateway sends to the IPv4 address each
// address embeds. The embedding's positions depend on the prefix's length
// (32, 40, 48, 56, 64 or 96 bits); bits 64 to 71 never carry the IPv4
// address.
struct Nat64Prefix {
  IPv6Bytes bytes{}; // the bits past `length` are zero
  int length = 96;

  bool operator==(const Nat64Prefix &) const = default;

  // The prefix of `length` bits of `address`; none for any other length.
  static std::optional<Nat64Prefix> of(const IPv6Bytes &address, int length);
  // "64:ff9b::/96".
  std::string text() const;
};

// The well-known prefix (64:ff9b::/96) and the one set aside for local use
// (64:ff9b:1::/48): every network may route either to its gateway.
const Nat64Prefix &wellKnownNat64Prefix();
const Nat64Prefix &localUseNat64Prefix();

// The IPv4 address `address` embeds when it lies under `prefix`. Whatever
// the other bits (the reserved octet, the suffix) hold: a gateway may ignore
// them and still reach the address.
std::optional<IPv4Bytes> embeddedIPv4(const IPv6Bytes &address, const Nat64Prefix &prefix);

// The addresses a network's DNS64 answers for "ipv4only.arpa" (AAAA) tell
// its prefixes: each embeds one of the name's two IPv4 addresses
// (192.0.0.170 and 192.0.0.171), and where it does tells the length. Each
// prefix once, in the answers' order; addresses that embed neither tell
// nothing.
inline constexpr std::string_view ipv4OnlyName = "ipv4only.arpa";
std::vector<Nat64Prefix> prefixesFromIPv4OnlyAnswers(std::span<const IPv6Bytes> addresses);

// A router advertisement's PREF64 option (type 38; 16 bytes: type, length 2,
// the scaled lifetime and the prefix-length code, then the prefix's first 96
// bits): the prefix it announces. None for another option, a bad length or
// code, or a lifetime of 0 (the router withdraws it: a prefix once found
// stays, since a prefix only adds blocks).
std::optional<Nat64Prefix> pref64Option(std::span<const std::uint8_t> option);

// IPv6 text (no zone, no spaces) as bytes; none for anything else.
std::optional<IPv6Bytes> parseIPv6(std::string_view text);
std::string ipv4Text(const IPv4Bytes &address);

} // namespace qm::net
