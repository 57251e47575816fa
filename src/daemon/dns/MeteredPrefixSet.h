#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm {

// Metered sites answer from many addresses that change between lookups, so
// the content filter matches them by prefix: IPv4 /24, IPv6 /48, and
// IPv4-mapped IPv6 as the IPv4 /24 it carries.
namespace MeteredPrefixSet {

// Sorted, distinct prefixes of every input that is an address.
std::vector<std::string> collapse(const std::vector<std::string> &addresses);
std::optional<std::string> prefix(const std::string &address);
// The last 4 bytes of an IPv4-mapped address.
std::optional<std::vector<std::uint8_t>> embeddedV4(std::span<const std::uint8_t> bytes);
std::optional<std::string> v4Prefix(std::span<const std::uint8_t> bytes);

} // namespace MeteredPrefixSet
} // namespace qm
