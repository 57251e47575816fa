#pragma once

#include <string>
#include <string_view>

namespace qm::RemovalOwner {

// The owner fingerprint of a credential (crypto::tokenFingerprint). Those 16
// characters are the whole identity; the lock-in account names its account
// with the same value.
std::string fingerprint(std::string_view token);

} // namespace qm::RemovalOwner
