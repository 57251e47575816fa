#pragma once

#include "extension-support/DomainSet.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// The one host-list rule of the system: a host matches a listed domain when,
// after both are normalised, it equals it or lies under it.
namespace FilterHostnamePolicy {

bool isEqualOrUnder(std::optional<std::string_view> host, const DomainSet &anyOf);

// The same rule as a scan that normalises every entry anew; for short lists
// checked once. Per-flow paths hold a DomainSet instead.
bool isEqualOrUnder(std::optional<std::string_view> host, std::span<const std::string> anyOf);

bool isFloored(std::optional<std::string_view> host, const DomainSet &floorHosts);
bool meteredMatches(std::optional<std::string_view> host, const DomainSet &meteredDomains);
bool hardDrops(std::optional<std::string_view> host, const DomainSet &hardDomains);

// The content filter's drop rule for a host name: the control-plane floor
// always wins; blocked domains drop only while blocking is in force; metered
// domains drop either way.
bool drops(std::optional<std::string_view> host, const DomainSet &floorHosts, bool shouldBlock,
           const DomainSet &hardDomains, const DomainSet &meteredDomains);

} // namespace FilterHostnamePolicy
} // namespace qm
