#include "daemon/core/RemovalOwner.h"

#include "base/crypto/Sha256.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(RemovalOwner, FingerprintIsTheFirstEightDigestBytesInLowerHex) {
  EXPECT_EQ(RemovalOwner::fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(RemovalOwner::fingerprint(""), "e3b0c44298fc1c14");
  for (const char *token : {"token-1", "Token-1", "ünïcode"}) {
    EXPECT_EQ(RemovalOwner::fingerprint(token), crypto::sha256Hex(token).substr(0, 16)) << token;
  }
}

} // namespace
} // namespace qm
