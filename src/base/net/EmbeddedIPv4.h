#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

// An IPv4-mapped address (::ffff:a.b.c.d), which a socket sends to over
// IPv4, as dotted text. Anything else, text that is not an IPv6 address
// included, gives none. (Addresses under NAT64 prefixes: Nat64Prefixes.)
std::optional<std::string> mappedIPv4(std::string_view address);

} // namespace qm::net
