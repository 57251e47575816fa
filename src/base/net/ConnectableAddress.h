#pragma once

#include <string_view>

namespace qm::net {

// Whether a flow to the address (IPv4 dotted text or IPv6 text) can reach a
// host elsewhere: not "this network" (0.0.0.0/8), loopback (127.0.0.0/8,
// ::1), link-local (169.254.0.0/16, fe80::/10), multicast (224.0.0.0/4,
// ff00::/8), the reserved block and broadcast (240.0.0.0/4), the
// unspecified address (::), the deprecated IPv4-compatible block (::/96),
// the discard-only block (100::/64), nor a mapped address
// (::ffff:a.b.c.d) of any of those. Filtering resolvers answer a blocked
// name with such an address, and an IPv6 address's bits at some NAT64
// embedding spell one often: judged by a name, each would refuse flows that
// never went where the name led. Text that is no address gives false.
bool isConnectable(std::string_view address);

} // namespace qm::net
