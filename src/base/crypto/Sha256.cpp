#include "base/crypto/Sha256.h"

#include <cstdlib>
#include <openssl/evp.h>

namespace qm::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // Fails only when OpenSSL itself is broken (no memory, no provider); a
  // wrong digest would be worse than stopping.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

std::string sha256Hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return toHex(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

std::string tokenFingerprint(std::string_view token) {
  const auto digest = sha256(token);
  return toHex(std::string_view(reinterpret_cast<const char *>(digest.data()), 8));
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

} // namespace qm::crypto
