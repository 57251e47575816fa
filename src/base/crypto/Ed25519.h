#pragma once

#include <string_view>

namespace qm::crypto {

// Verifies an Ed25519 signature (64 bytes) of `message` under a raw 32-byte
// public key. False for a key or signature of the wrong size.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

} // namespace qm::crypto
