/*
 * Pins the fingerprint's text form and the JSON round trip with and without a user id.
 */
#include "lock-in/LockInAccount.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

TEST(LockInAccountTest, FingerprintIsFirstEightBytesOfSha256InLowerHex) {
  EXPECT_EQ(LockInAccount::fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(LockInAccount::fingerprint(""), "e3b0c44298fc1c14");
  // Sixteen characters however long the input is: eight bytes at two hex digits each.
  EXPECT_EQ(LockInAccount::fingerprint(std::string(10'000, 'z')).size(), 16u);
  EXPECT_NE(LockInAccount::fingerprint("abc"), LockInAccount::fingerprint("abd"));
}

TEST(LockInAccountTest, JsonLeavesAbsentUserIdOutAndRequiresFingerprint) {
  const LockInAccount bare{"ba7816bf8f01cfea", std::nullopt};
  EXPECT_EQ(bare.toJson(), json::Json({{"tokenFingerprint", "ba7816bf8f01cfea"}}));
  EXPECT_EQ(LockInAccount::fromJson(bare.toJson()), bare);

  const LockInAccount full{"ba7816bf8f01cfea", "u-1"};
  EXPECT_EQ(LockInAccount::fromJson(full.toJson()), full);

  // Three refusals: no fingerprint, a fingerprint that is a number, and a bare string in place of
  // an object.
  EXPECT_FALSE(LockInAccount::fromJson(json::Json({{"userId", "u-1"}})));
  EXPECT_FALSE(LockInAccount::fromJson(json::Json({{"tokenFingerprint", 7}})));
  EXPECT_FALSE(LockInAccount::fromJson(json::Json("ba7816bf8f01cfea")));
}

} // namespace
} // namespace qm
