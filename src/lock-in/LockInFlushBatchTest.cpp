/*
 * Feeds hand-made observations to select and checks where each one ends up. A kept item shows only
 * by its absence from both the batch and the dropped list.
 */
#include "lock-in/LockInFlushBatch.h"

#include "lock-in/LockInAccount.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

// Must stay above maxAgeNs, or now - maxAgeNs - 1 in the cases below would wrap around.
constexpr std::uint64_t now = 1'000'000'000'000'000;

// Builds an item of device-1 that fits the credentials used below unless an argument says
// otherwise.
LockInObservation item(const std::string &token, std::optional<std::string> userId,
                       std::uint64_t atNs = now, const std::string &boot = "boot-1") {
  LockInObservation observation;
  observation.episodeId = LockInObservation::randomEpisodeId();
  observation.bootSessionUUID = boot;
  observation.atNs = atNs;
  observation.deviceId = "device-1";
  observation.account = LockInAccount{LockInAccount::fingerprint(token), std::move(userId)};
  return observation;
}

TEST(LockInFlushBatchTest, SortsEachItemToSentKeptOrDropped) {
  enum class Outcome { sent, kept, dropped };
  // The two week cases pin the strict comparison: an age of exactly maxAgeNs is sent, one
  // nanosecond more expires. In the last case only the item has a user id, so the fingerprints
  // decide; they differ, and the item is kept.
  const struct {
    const char *name;
    LockInObservation item;
    std::optional<std::string> credentialUser;
    Outcome outcome;
    const char *reason;
  } cases[] = {
      {"same token", item("tok", std::nullopt), std::nullopt, Outcome::sent, ""},
      {"exactly a week old", item("tok", std::nullopt, now - LockInFlushBatch::maxAgeNs),
       std::nullopt, Outcome::sent, ""},
      {"a week and a nanosecond", item("tok", std::nullopt, now - LockInFlushBatch::maxAgeNs - 1),
       std::nullopt, Outcome::dropped, "expired"},
      {"another boot", item("tok", std::nullopt, now, "boot-0"), std::nullopt, Outcome::dropped,
       "other_boot"},
      {"another token", item("old", std::nullopt), std::nullopt, Outcome::kept, ""},
      {"another token, same user", item("old", "u1"), "u1", Outcome::sent, ""},
      {"another user", item("tok", "u2"), "u1", Outcome::dropped, "other_account"},
      {"one user id only", item("old", "u1"), std::nullopt, Outcome::kept, ""},
  };
  for (const auto &c : cases) {
    const LockInCredential credential{"tok", "device-1", c.credentialUser};
    const auto selection = LockInFlushBatch::select({c.item}, credential, "boot-1", now);
    EXPECT_EQ(selection.batch.size(), c.outcome == Outcome::sent ? 1u : 0u) << c.name;
    ASSERT_EQ(selection.dropped.size(), c.outcome == Outcome::dropped ? 1u : 0u) << c.name;
    if (c.outcome == Outcome::dropped) {
      EXPECT_EQ(selection.dropped[0].second, c.reason) << c.name;
    }
  }
}

TEST(LockInFlushBatchTest, WithoutBootOrCredential) {
  const std::vector<LockInObservation> items{item("tok", std::nullopt),
                                             item("tok", std::nullopt, now, "boot-0")};
  // Without a boot id even the boot-0 item is left alone.
  const auto noBoot =
      LockInFlushBatch::select(items, LockInCredential{"tok", "device-1", {}}, std::nullopt, now);
  EXPECT_TRUE(noBoot.batch.empty());
  EXPECT_TRUE(noBoot.dropped.empty());
  // The boot check needs no credential, so the boot-0 item is dropped while the other one waits.
  const auto noCredential = LockInFlushBatch::select(items, std::nullopt, "boot-1", now);
  EXPECT_TRUE(noCredential.batch.empty());
  EXPECT_EQ(noCredential.dropped.size(), 1u);
}

TEST(LockInFlushBatchTest, TakesTheOldestFifty) {
  std::vector<LockInObservation> items;
  for (int i = 0; i < 60; ++i) {
    // Times run from now - 60 to now - 1, oldest first. select takes items in the order given and
    // does not sort them.
    items.push_back(item("tok", std::nullopt, now - 60 + static_cast<std::uint64_t>(i)));
  }
  const auto selection =
      LockInFlushBatch::select(items, LockInCredential{"tok", "device-1", {}}, "boot-1", now);
  ASSERT_EQ(selection.batch.size(), 50u);
  // The episode ids show which items were taken: the first and the fiftieth mark the ends of the
  // batch, and the newest ten are left out.
  EXPECT_EQ(selection.batch.front().episodeId, items.front().episodeId);
  EXPECT_EQ(selection.batch.back().episodeId, items[49].episodeId);
}

} // namespace
} // namespace qm
