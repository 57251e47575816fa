/*
 * Builds engines on a seeded state, sets their members directly and reads back lockInSnapshot().
 * The credential and the enforcing flag are checked separately, because an engine that no longer
 * enforces can still hand out a credential. No engine is started, so no poll runs before the
 * snapshot is taken.
 */
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::EngineHarness;

TEST(BlockingEngineLockInTest, CredentialNeedsTokenAndDeviceAndCarriesTheSyncedUser) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> deviceId;
    bool hasCredential;
  };
  // An empty string counts as missing: "tok" with device "" gives no credential, just as nullopt
  // does.
  for (const Case &c :
       {Case{"tok", "dev-1", true}, Case{"tok", std::nullopt, false}, Case{"tok", "", false},
        Case{"", "dev-1", false}, Case{std::nullopt, "dev-1", false}}) {
    EngineHarness h;
    h.seedState([&](BlockingState &state) {
      state.authToken = c.token;
      state.deviceId = c.deviceId;
    });
    auto engine = h.build();
    engine->syncedUserId = "42";
    const auto snapshot = engine->lockInSnapshot();
    EXPECT_TRUE(snapshot.enforcing);
    ASSERT_EQ(snapshot.credential.has_value(), c.hasCredential);
    if (c.hasCredential) {
      EXPECT_EQ(*snapshot.credential, (LockInCredential{"tok", "dev-1", "42"}));
    }
  }
}

TEST(BlockingEngineLockInTest, NotEnforcingOnceInertOrDeletedAndTheInertTokenWins) {
  EngineHarness h;
  h.seedState([](BlockingState &state) { state.deviceId = "dev-1"; });
  auto engine = h.build();
  engine->removalInert = true;
  engine->removalAuthToken = "handed-over";
  const auto inert = engine->lockInSnapshot();
  EXPECT_FALSE(inert.enforcing);
  ASSERT_TRUE(inert.credential);
  EXPECT_EQ(inert.credential->token, "handed-over");

  // A second harness keeps removalInert out of it, so the deletion time alone has to turn
  // enforcing off.
  EngineHarness deleted;
  deleted.seedState([](BlockingState &state) { state.accountDeletedAt = 1'700'000'000.0; });
  EXPECT_FALSE(deleted.build()->lockInSnapshot().enforcing);
}

} // namespace
} // namespace qm
