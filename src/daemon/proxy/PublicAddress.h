#pragma once

#include <functional>
#include <sys/socket.h>

namespace qm {

// Whether an upstream may be dialled at this address: false for private,
// loopback, link-local, shared, benchmarking, documentation, multicast and
// reserved IPv4 ranges, for their IPv6 counterparts and for every IPv6 form
// that embeds or translates an IPv4 address (mapped, compatible, NAT64, 6to4,
// Teredo), so no embedding reaches a private IPv4 host. Other families are
// never public.
bool isPublicSockaddr(const sockaddr *address, socklen_t length);

// The test the resolver and the router apply to every address. Production
// passes isPublicSockaddr; a test harness may also admit its own ranges.
using AddressPredicate = std::function<bool(const sockaddr *address, socklen_t length)>;

} // namespace qm
