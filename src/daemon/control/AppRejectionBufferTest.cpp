/*
 * Checks how a buffer of app kills folds, ages, bounds and divides among accounts what it records,
 * and how the backend's words become rejection reasons. The buffer tests hand record() their own
 * monotonic seconds, in rising order, so no clock is read and a limit can be met to the tenth of a
 * second. They then look at the stored entries and episodes, or at what served() and toldTo() give
 * from them.
 */
#include "daemon/control/AppRejectionBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm {
namespace {

using Reason = AppRejectionReason;
using Kind = AppRejectionKind;

std::vector<double> entryTimes(const AppRejectionBuffer &buffer) {
  std::vector<double> times;
  for (const auto &entry : buffer.entries()) {
    times.push_back(entry.occurredAtMono);
  }
  return times;
}

// Each case lists the kill times of one app and the times of the entries left. Gaps of 3, 4 and 4
// s fold into the entry at 0, and the 6 s pause makes a new one at 17. In the second case the kill
// at 60 s opens a new episode though it comes 2 s after the last, so an episode must stay below 60
// s.
TEST(AppRejectionBufferTest, FoldsKillsIntoEpisodes) {
  struct Case {
    const char *what;
    std::vector<double> kills;
    std::vector<double> entries;
  };
  std::vector<double> everyTwoSeconds;
  for (double t = 0; t <= 70; t += 2) {
    everyTwoSeconds.push_back(t);
  }
  const Case cases[] = {
      {"gaps below 5 s, then a 6 s pause", {0, 3, 7, 11, 17}, {0, 17}},
      {"an episode lasts at most 60 s", everyTwoSeconds, {60}}, // the entry at 0 aged out
      {"a 5 s gap starts anew", {0, 5}, {0, 5}},
  };
  for (const auto &c : cases) {
    AppRejectionBuffer buffer;
    for (double t : c.kills) {
      buffer.record("com.example.game", 1000, Reason::alwaysBlocked, Kind::rejectedOpen, 1, t);
    }
    EXPECT_EQ(entryTimes(buffer), c.entries) << c.what;
  }
}

TEST(AppRejectionBufferTest, ServesFreshEntriesOfTheEpochOnly) {
  AppRejectionBuffer buffer;
  buffer.record("a", 1000, Reason::situation, Kind::rejectedOpen, 1, 0);
  buffer.record("a", 1000, Reason::situation, Kind::sessionEnded, 1, 0.5);
  // The entries are 29.9 and 29.4 s old here. At 30 the first reaches the limit of 30 s and drops
  // out, at 30.5 the second. served() is const, so both stay stored for the checks below.
  ASSERT_EQ(buffer.served(1, 29.9).size(), 2u);
  EXPECT_EQ(buffer.served(1, 30).size(), 1u);
  EXPECT_EQ(buffer.served(1, 30.5).size(), 0u);
  EXPECT_EQ(buffer.served(2, 1).size(), 0u);

  // A reference into the stored list, which the record() call for epoch 2 below changes, so it
  // must not be used after that call.
  const auto &entry = buffer.entries().front();
  EXPECT_EQ(entry.eventId.size(), 36u);
  EXPECT_EQ(entry.eventId.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(entry.eventId, buffer.entries().back().eventId);

  // A new epoch neither merges into nor keeps the old episode.
  buffer.record("a", 1000, Reason::situation, Kind::rejectedOpen, 2, 1);
  // The old entries were at most 1 s old, so the epoch and not their age removed them.
  ASSERT_EQ(buffer.entries().size(), 1u);
  EXPECT_EQ(buffer.entries()[0].accountEpoch, 2);
  EXPECT_EQ(buffer.episodes().size(), 1u);
}

TEST(AppRejectionBufferTest, BoundsEntriesAndEpisodes) {
  AppRejectionBuffer buffer;
  for (int i = 0; i < 65; ++i) {
    buffer.record("app" + std::to_string(i), 1000, Reason::unspecified, Kind::rejectedOpen, 1,
                  i * 0.1);
  }
  // The kills run from 0 to 6.4 s, too short for an entry to age out, so the bounds do the
  // dropping: the last 20 of 65 apps are app45 to app64, and one episode, that of app0, gives way.
  EXPECT_EQ(buffer.entries().size(), 20u);
  EXPECT_EQ(buffer.entries().front().app, "app45");
  EXPECT_EQ(buffer.episodes().size(), 64u);
  EXPECT_FALSE(buffer.episodes().contains({1, 1000, "app0", Kind::rejectedOpen}));
}

// Each kill is its owner's: folded with that account's own kills only, told
// to it alone, and one account's flood of kills keeps another's place.
TEST(AppRejectionBufferTest, EachAccountsKillsAreItsOwn) {
  AppRejectionBuffer buffer;
  buffer.record("com.example.game", 1000, Reason::alwaysBlocked, Kind::rejectedOpen, 1, 0);
  buffer.record("com.example.game", 1002, Reason::alwaysBlocked, Kind::rejectedOpen, 1, 1);
  for (int i = 0; i < 100; ++i) {
    buffer.record("flood" + std::to_string(i), 1002, Reason::unspecified, Kind::rejectedOpen, 1,
                  2 + i * 0.1);
  }
  // At 15 s no entry has aged out, so one that is gone lost its place to another. Account 1002 had
  // 101 different apps killed and gets 19 places, while the single kill of 1000 keeps its own.
  const auto served = buffer.served(1, 15);
  EXPECT_EQ(served.size(), AppRejectionBuffer::maxEntries);
  const auto first = AppRejectionBuffer::toldTo(served, 1000);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].app, "com.example.game");
  const auto second = AppRejectionBuffer::toldTo(served, 1002);
  EXPECT_EQ(second.size(), AppRejectionBuffer::maxEntries - 1);
  // all_of is true of an empty list, which the size check above rules out.
  EXPECT_TRUE(std::all_of(second.begin(), second.end(),
                          [](const auto &entry) { return entry.owner == 1002; }));
  EXPECT_TRUE(AppRejectionBuffer::toldTo(served, 1001).empty());
  EXPECT_TRUE(buffer.episodes().contains({1, 1000, "com.example.game", Kind::rejectedOpen}));
}

TEST(AppRejectionReasonsTest, MapsBlockReasonsAndOpenRefusals) {
  // lp_depleted gives nothing as a block reason, yet openFailure() below knows it as a refusal.
  EXPECT_EQ(AppRejectionReasons::fromBlockReason(std::nullopt), std::nullopt);
  EXPECT_EQ(AppRejectionReasons::fromBlockReason("lp_depleted"), std::nullopt);
  EXPECT_EQ(AppRejectionReasons::fromBlockReason("calendar_block"), Reason::situation);
  EXPECT_EQ(AppRejectionReasons::fromBlockReason("active_task_block"), Reason::activeTask);

  struct Case {
    std::optional<AutoTrackOpenRefusal> refusal;
    std::optional<std::string> blockReason;
    Reason expected;
  };
  // Without a refusal, even a block reason of daily_cap gives authorizationUnconfirmed. The flag
  // turns lp_depleted from coinsDepleted into dailyCap, and active_task_block as the block reason
  // wins over a refused calendar_block.
  const Case cases[] = {
      {std::nullopt, "daily_cap", Reason::authorizationUnconfirmed},
      {AutoTrackOpenRefusal{"lp_depleted", true}, std::nullopt, Reason::dailyCap},
      {AutoTrackOpenRefusal{std::nullopt, false}, std::nullopt, Reason::authorizationUnconfirmed},
      {AutoTrackOpenRefusal{"lp_depleted", false}, std::nullopt, Reason::coinsDepleted},
      {AutoTrackOpenRefusal{"situation_block", false}, std::nullopt, Reason::situation},
      {AutoTrackOpenRefusal{"calendar_block", false}, "active_task_block", Reason::activeTask},
      {AutoTrackOpenRefusal{"calendar_block", false}, std::nullopt, Reason::situation},
      {AutoTrackOpenRefusal{"other", false}, std::nullopt, Reason::authorizationUnconfirmed},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(AppRejectionReasons::openFailure(c.refusal, c.blockReason), c.expected)
        << (c.refusal && c.refusal->refused ? *c.refusal->refused : "-");
  }
  EXPECT_STREQ(rawValue(Reason::authorizationUnconfirmed), "authorization_unconfirmed");
  EXPECT_STREQ(rawValue(Kind::sessionEnded), "session_ended");
}

} // namespace
} // namespace qm
