#include "extension-support/MeteredNetworkPolicy.h"

#include "extension-support/FilterHostnamePolicy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <limits>

namespace qm::MeteredNetworkPolicy {

namespace {

// A decimal integer with an optional leading sign; nullopt for anything else,
// overflow included.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Splits at "/" into at most two fields, leaving out empty fields, which do
// not count towards the two.
std::vector<std::string_view> splitPrefix(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/') {
      continue;
    }
    if (i > start) {
      fields.push_back(text.substr(start, i - start));
    }
    start = i + 1;
    if (fields.size() == 1) {
      break;
    }
  }
  if (start < text.size()) {
    fields.push_back(text.substr(start));
  }
  return fields;
}

} // namespace

std::optional<Address> parse(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string cText(text);
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, cText.c_str(), v4) == 1) {
    return Address{{v4, v4 + 4}, false};
  }
  std::uint8_t v6[16];
  if (inet_pton(AF_INET6, cText.c_str(), v6) == 1) {
    if (auto mapped = embeddedV4(v6)) {
      return Address{std::move(*mapped), false};
    }
    return Address{{v6, v6 + 16}, true};
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> embeddedV4(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) {
    return std::nullopt;
  }
  if (!std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end());
}

bool sameNetwork(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, int prefixLen) {
  if (a.size() != b.size()) {
    return false;
  }
  if (prefixLen < 0 || static_cast<std::size_t>(prefixLen) > 8 * a.size()) {
    return false;
  }
  std::size_t index = 0;
  int remaining = prefixLen;
  while (remaining >= 8) {
    if (a[index] != b[index]) {
      return false;
    }
    ++index;
    remaining -= 8;
  }
  if (remaining > 0) {
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - remaining));
    if ((a[index] & mask) != (b[index] & mask)) {
      return false;
    }
  }
  return true;
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  auto fields = splitPrefix(text);
  if (fields.size() != 2) {
    return std::nullopt;
  }
  auto length = parseDecimal(fields[1]);
  auto network = parse(fields[0]);
  if (!length || !network) {
    return std::nullopt;
  }
  const std::int64_t maxLength = network->isV6 ? 128 : 32;
  if (*length < 0 || *length > maxLength) {
    return std::nullopt;
  }
  return Prefix{std::move(*network), static_cast<int>(*length)};
}

bool Prefix::contains(const Address &address) const {
  return network.isV6 == address.isV6 && sameNetwork(address.bytes, network.bytes, length);
}

bool contains(std::string_view address, std::span<const std::string> prefixes) {
  auto parsed = parse(address);
  if (!parsed) {
    return false;
  }
  for (const auto &text : prefixes) {
    const auto prefix = parsePrefix(text);
    if (prefix && prefix->contains(*parsed)) {
      return true;
    }
  }
  return false;
}

PrefixSet::PrefixSet(std::span<const std::string> prefixes) {
  for (const auto &text : prefixes) {
    if (auto prefix = parsePrefix(text)) {
      prefixes_.push_back(std::move(*prefix));
    }
  }
}

bool PrefixSet::contains(std::string_view address) const {
  if (prefixes_.empty()) {
    return false;
  }
  const auto parsed = parse(address);
  return parsed && std::any_of(prefixes_.begin(), prefixes_.end(),
                               [&](const Prefix &prefix) { return prefix.contains(*parsed); });
}

bool shouldDrop(std::optional<std::string_view> remoteIP,
                std::span<const std::string> meteredPrefixes, bool isDaemonEgress) {
  if (meteredPrefixes.empty() || !remoteIP) {
    return false;
  }
  return contains(*remoteIP, meteredPrefixes) && !isDaemonEgress;
}

bool shouldDropHostname(std::optional<std::string_view> remoteHostname,
                        const DomainSet &meteredDomains, bool isDaemonEgress) {
  return FilterHostnamePolicy::meteredMatches(remoteHostname, meteredDomains) && !isDaemonEgress;
}

MeteredPortDecision meteredPortProtocolDecision(std::optional<int> portKnown, bool isTCP,
                                                bool /*isUDP*/) {
  if (!portKnown || *portKnown == 443) {
    return isTCP ? MeteredPortDecision::peek : MeteredPortDecision::drop;
  }
  // Plain HTTP to the metered site is the site unmetered, and nothing in it
  // is read: the proxy meters port 443 alone.
  if (*portKnown == 80) {
    return MeteredPortDecision::drop;
  }
  return MeteredPortDecision::fallThrough;
}

MeteredSNIVerdict sniGatedVerdict(std::optional<std::string_view> sni, TLSRecordStatus recordStatus,
                                  bool isQUIC, std::int64_t bytesSeen, std::int64_t byteCap,
                                  const DomainSet &meteredDomains, const DomainSet &floorHosts) {
  if (isQUIC) {
    return MeteredSNIVerdict::drop;
  }
  // An empty name names no site: the server answers as it would without one.
  if (!sni || sni->empty()) {
    const bool waiting = recordStatus == TLSRecordStatus::needMoreHeader ||
                         recordStatus == TLSRecordStatus::incompleteRecord;
    // Bytes that are no ClientHello, or one that names no site, reach
    // whatever the metered address serves by default, the metered site
    // among them, unmetered; and a ClientHello still not whole at the cap
    // could hide its name past it.
    return waiting && bytesSeen < byteCap ? MeteredSNIVerdict::needMoreData
                                          : MeteredSNIVerdict::drop;
  }
  if (FilterHostnamePolicy::isFloored(sni, floorHosts)) {
    return MeteredSNIVerdict::allow;
  }
  return FilterHostnamePolicy::meteredMatches(sni, meteredDomains) ? MeteredSNIVerdict::drop
                                                                   : MeteredSNIVerdict::allow;
}

} // namespace qm::MeteredNetworkPolicy
