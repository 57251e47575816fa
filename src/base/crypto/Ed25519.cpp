/*
 * Checks one Ed25519 signature through OpenSSL and reports any failure, from a wrong size to a
 * failed allocation, as false. The sizes are tested before OpenSSL is called, and the key and
 * context free themselves on return.
 */
#include "base/crypto/Ed25519.h"

#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace qm::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

} // namespace

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.data()),
      publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  // The order matters: a null key or context ends the chain before it is used. No digest is named
  // because Ed25519 does its own hashing, and the message goes in with one call. Comparing with 1
  // also turns negative error results into false.
  bool valid =
      key && context &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) == 1;
  // A rejected signature leaves entries in this thread's OpenSSL error queue;
  // clear them so they are not blamed on a later, unrelated call.
  ERR_clear_error();
  return valid;
}

} // namespace qm::crypto
