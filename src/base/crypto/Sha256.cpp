/*
 * Computes SHA-256 through OpenSSL, in one call or piece by piece, and renders digests as
 * lower-case hex through one shared function. A failing OpenSSL call aborts the process, so
 * callers have no error to handle.
 */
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

// The context is held as void *, which keeps OpenSSL's types out of the header and makes the casts
// here necessary.
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(context_), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_)); }

void Sha256Stream::add(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context_), bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

// Finalizing ends the context's use: it is not initialized again, so no add or second finishHex
// may follow.
std::string Sha256Stream::finishHex() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(context_), digest.data(), &length) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return toHex(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

std::string sha256Hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return toHex(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

std::string tokenFingerprint(std::string_view token) {
  const auto digest = sha256(token);
  // 8 of the 32 digest bytes give 16 characters.
  return toHex(std::string_view(reinterpret_cast<const char *>(digest.data()), 8));
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A negative char would index before the digit table; as unsigned, 0xff gives 15 and 15, "ff".
    auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

} // namespace qm::crypto
