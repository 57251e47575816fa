#include "daemon/core/RemovalOwner.h"

#include "base/crypto/Sha256.h"

namespace qm::RemovalOwner {

std::string fingerprint(std::string_view token) {
  const auto digest = crypto::sha256(token);
  return crypto::toHex(std::string_view(reinterpret_cast<const char *>(digest.data()), 8));
}

} // namespace qm::RemovalOwner
