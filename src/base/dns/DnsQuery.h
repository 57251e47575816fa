#pragma once

#include "base/dns/DnsMessage.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::dns {

// The wire form of a name; none for an empty name, an empty or overlong
// label, or a name past kMaxNameLength.
std::optional<Bytes> encodeName(std::string_view name);
void appendUInt16(Bytes &bytes, std::uint16_t value);
// The query bytes: RD set, one question of class IN, no EDNS.
std::optional<Bytes> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type);

} // namespace qm::dns
