#pragma once

#include <cstdint>
#include <optional>

namespace qm::platform {

// The account a service runs as, by its name in the password database;
// none where there is no such account.
std::optional<std::uint32_t> serviceAccount(const char *name);

} // namespace qm::platform
