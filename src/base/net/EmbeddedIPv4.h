#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

// IPv6 addresses that stand for an IPv4 one, as dotted text. Anything else,
// text that is not an IPv6 address included, gives none.

// An IPv4-mapped address (::ffff:a.b.c.d): a socket sends to it over IPv4.
std::optional<std::string> mappedIPv4(std::string_view address);

// An address under the well-known NAT64 prefix (64:ff9b::/96): a NAT64
// gateway sends to it over IPv4.
std::optional<std::string> nat64IPv4(std::string_view address);

} // namespace qm::net
