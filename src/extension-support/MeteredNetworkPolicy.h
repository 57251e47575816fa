#pragma once

#include "extension-support/DomainSet.h"
#include "extension-support/TLSClientHelloParser.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Metered sites may be reached only through the daemon's local proxy. These
// are the content filter's decisions for flows to metered addresses and names,
// and the address-prefix arithmetic behind them.
namespace MeteredNetworkPolicy {

enum class MeteredPortDecision { peek, drop, fallThrough };
enum class MeteredSNIVerdict { drop, allow, needMoreData };

// An address as raw bytes: 4 for IPv4, 16 for IPv6. An IPv4-mapped IPv6
// address is always reduced to its IPv4 form, so both spellings compare equal.
struct Address {
  std::vector<std::uint8_t> bytes;
  bool isV6 = false;

  bool operator==(const Address &) const = default;
};

// The platform's presentation forms only: no trimming, no zone suffix.
std::optional<Address> parse(std::string_view text);

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<std::vector<std::uint8_t>> embeddedV4(std::span<const std::uint8_t> bytes);

// Whether the first prefixLen bits agree. Different lengths, or a prefix
// length outside 0 ... 8 x the byte count, never match.
bool sameNetwork(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, int prefixLen);

// An "address/length" prefix: exactly one "/", a decimal length within the
// address's family.
struct Prefix {
  Address network;
  int length = 0;

  bool contains(const Address &address) const;
};
std::optional<Prefix> parsePrefix(std::string_view text);

// Whether the address lies in one of the "address/length" prefixes; entries
// that do not read as a prefix of the address's family are skipped.
bool contains(std::string_view address, std::span<const std::string> prefixes);

// The same test over prefixes read once, for lists checked on every flow.
class PrefixSet {
public:
  PrefixSet() = default;
  explicit PrefixSet(std::span<const std::string> prefixes);
  bool contains(std::string_view address) const;

private:
  std::vector<Prefix> prefixes_;
};

// The daemon's own traffic (the proxy's upstream connections) is never
// dropped as metered.
bool shouldDrop(std::optional<std::string_view> remoteIP,
                std::span<const std::string> meteredPrefixes, bool isDaemonEgress);
bool shouldDropHostname(std::optional<std::string_view> remoteHostname,
                        const DomainSet &meteredDomains, bool isDaemonEgress);

// For a flow to a metered address: HTTPS over TCP is inspected for its server
// name, anything else to port 443 (QUIC included) is dropped, and so is port
// 80 (plain HTTP); other ports are left to the filter's later rules.
MeteredPortDecision meteredPortProtocolDecision(std::optional<int> portKnown, bool isTCP,
                                                bool isUDP);

// A flow to a metered address passes only with a ClientHello that names a
// site that is not metered, or is floored; without a name, once no more is
// awaited (bytes that are no ClientHello, one whole without a name, the cap
// reached), it is dropped.
MeteredSNIVerdict sniGatedVerdict(std::optional<std::string_view> sni, TLSRecordStatus recordStatus,
                                  bool isQUIC, std::int64_t bytesSeen, std::int64_t byteCap,
                                  const DomainSet &meteredDomains, const DomainSet &floorHosts);

} // namespace MeteredNetworkPolicy
} // namespace qm
