#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::HostName {

// The one form in which hosts and listed domains are compared: lower-cased,
// with one trailing dot removed. Nothing else changes (no trimming, no port or
// scheme stripping, no conversion of international names). Lower-casing covers
// ASCII letters only; names on the wire (SNI, DNS) are ASCII already.
// nullopt for an absent host and for one that ends up empty ("" or ".").
std::optional<std::string> normalize(std::optional<std::string_view> host);

// The same rule without a copy when the host holds no upper-case letter;
// `scratch` keeps the lower-cased copy alive when one is needed.
std::optional<std::string_view> normalizeView(std::string_view host, std::string &scratch);

} // namespace qm::HostName
