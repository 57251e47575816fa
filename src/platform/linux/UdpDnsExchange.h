#pragma once

#include "base/dns/DnsMessage.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm::platform {

// One DNS query over UDP to a server (numeric IPv4 or IPv6 address) and the
// first datagram back from it within `timeoutMs`; none on any failure. The
// caller checks that the datagram answers its query.
std::optional<dns::Bytes> exchangeUdpDns(const std::string &address, std::uint16_t port,
                                         dns::ByteView query, int timeoutMs);

} // namespace qm::platform
