#include "daemon/core/RemovalOwner.h"

#include "lock-in/LockInAccount.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// A removal's owner and a lock-in account are matched by this text: both
// must name one credential alike.
TEST(RemovalOwner, FingerprintIsTheLockInAccountFingerprint) {
  EXPECT_EQ(RemovalOwner::fingerprint("abc"), "ba7816bf8f01cfea");
  for (const char *token : {"", "token-1", "Token-1", "\xC3\xBCn\xC3\xAF"}) {
    EXPECT_EQ(RemovalOwner::fingerprint(token), LockInAccount::fingerprint(token)) << token;
  }
}

} // namespace
} // namespace qm
