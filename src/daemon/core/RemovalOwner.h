#pragma once

#include <string>
#include <string_view>

namespace qm::RemovalOwner {

// The owner fingerprint of a credential: the first 8 bytes of the SHA-256 of
// its UTF-8 bytes as 16 lower-case hexadecimal characters. Those 16 characters
// are the whole identity; the lock-in account fingerprint is the same value.
std::string fingerprint(std::string_view token);

} // namespace qm::RemovalOwner
