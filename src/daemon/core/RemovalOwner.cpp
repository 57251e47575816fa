/*
 * Passes the token on unchanged; even an empty one gets hashed.
 */
#include "daemon/core/RemovalOwner.h"

#include "base/crypto/Sha256.h"

namespace qm::RemovalOwner {

std::string fingerprint(std::string_view token) { return crypto::tokenFingerprint(token); }

} // namespace qm::RemovalOwner
