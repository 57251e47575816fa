/*
 * Lets a test set a verdict's members, then get them as JSON with a matching signature.
 * VerdictFields joins its members into the signed text, Ed25519TestKey signs that text, and toJson
 * puts the result beside the same members. Signing happens on each call, so fields are to be
 * changed before toJson or body; changing the returned object instead gives a verdict whose
 * signature no longer fits.
 */
#pragma once

// Signed beacon verdicts for tests: an Ed25519 key pair made at run time
// (no private key is ever stored) and the version-2 verdict body it signs.

#include "base/crypto/Base64.h"
#include "base/json/Json.h"

#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>

namespace qm::fakes {

// Each instance has a pair of its own, so a second instance is enough to make a signature that
// fails under the first one's public key.
class Ed25519TestKey {
public:
  Ed25519TestKey() : key_(generate()) {}

  // The raw 32-byte public key, and the same in standard base64.
  std::string publicKey() const {
    std::string raw(32, '\0');
    // Passed in as the room available and set to the length written, hence the check against 32
    // afterwards.
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char *>(raw.data()),
                                    &size) != 1 ||
        size != 32) {
      throw std::runtime_error("cannot read the test public key");
    }
    return raw;
  }
  std::string publicKeyBase64() const { return crypto::base64Encode(publicKey()); }

  // The raw 64-byte signature of `message`.
  std::string sign(const std::string &message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    // Ed25519 hashes internally: the digest argument must be null, and the message is signed in a
    // single call instead of in updates.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("cannot sign with the test key");
    }
    return signature;
  }

private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  static Key generate() {
    // Must start null, so that keygen allocates the key. It is owned only once wrapped in the
    // return below.
    EVP_PKEY *key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &key) != 1) {
      throw std::runtime_error("cannot generate a test key");
    }
    return Key(key, &EVP_PKEY_free);
  }
  Key key_;
};

// The members of a version-2 verdict, good by default for the beacon "cf".
struct VerdictFields {
  std::string beacon = "cf";
  std::string nonce;
  std::string backend = "down";
  std::string overrideValue;
  // The times are in seconds and agree with each other: down for 600 s, last probed 10 s ago,
  // fresh for 120 s more. A test that moves `now` has to move the others to keep those gaps.
  std::int64_t now = 1'767'225'600;
  std::int64_t downSince = 1'767'225'000;
  std::int64_t sequence = 7;
  std::int64_t lastValidProbeAt = 1'767'225'590;
  std::int64_t freshUntil = 1'767'225'600 + 120;
  std::int64_t policyVersion = 1;

  // The text a beacon signs.
  std::string signedText() const {
    // The order is part of what is signed, and the override comes last, unlike in the JSON. With
    // the nonce "n" and the other defaults it reads
    // "v2|cf|n|1767225600|down|1767225000|7|1767225590|1767225720|1|".
    return "v2|" + beacon + "|" + nonce + "|" + std::to_string(now) + "|" + backend + "|" +
           std::to_string(downSince) + "|" + std::to_string(sequence) + "|" +
           std::to_string(lastValidProbeAt) + "|" + std::to_string(freshUntil) + "|" +
           std::to_string(policyVersion) + "|" + overrideValue;
  }

  // The verdict object, "sig" included.
  json::Json toJson(const Ed25519TestKey &key) const {
    // The number in "v" and the "v2" that begins the signed text are written separately and must
    // change together.
    return json::Json{{"v", 2},
                      {"beacon", beacon},
                      {"nonce", nonce},
                      {"backend", backend},
                      {"override", overrideValue},
                      {"now", now},
                      {"down_since", downSince},
                      {"sequence", sequence},
                      {"last_valid_probe_at", lastValidProbeAt},
                      {"fresh_until", freshUntil},
                      {"policy_version", policyVersion},
                      {"sig", crypto::base64Encode(key.sign(signedText()))}};
  }
  // The signature covers signedText(), not these bytes, so spacing and key order do not affect it.
  std::string body(const Ed25519TestKey &key) const { return json::compact(toJson(key)); }
};

} // namespace qm::fakes
