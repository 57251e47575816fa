#pragma once

#include <cstddef>
#include <string>

namespace qm::crypto {

// Cryptographically secure random bytes (getrandom(2)).
std::string randomBytes(std::size_t count);
// A random version-4 UUID in upper-case text: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string uuidV4();

} // namespace qm::crypto
