#include "daemon/control/AppRejectionBuffer.h"

#include <gtest/gtest.h>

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
      buffer.record("com.example.game", Reason::alwaysBlocked, Kind::rejectedOpen, 1, t);
    }
    EXPECT_EQ(entryTimes(buffer), c.entries) << c.what;
  }
}

TEST(AppRejectionBufferTest, ServesFreshEntriesOfTheEpochOnly) {
  AppRejectionBuffer buffer;
  buffer.record("a", Reason::situation, Kind::rejectedOpen, 1, 0);
  buffer.record("a", Reason::situation, Kind::sessionEnded, 1, 0.5);
  ASSERT_EQ(buffer.served(1, 29.9).size(), 2u);
  EXPECT_EQ(buffer.served(1, 30).size(), 1u);
  EXPECT_EQ(buffer.served(1, 30.5).size(), 0u);
  EXPECT_EQ(buffer.served(2, 1).size(), 0u);

  const auto &entry = buffer.entries().front();
  EXPECT_EQ(entry.eventId.size(), 36u);
  EXPECT_EQ(entry.eventId.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(entry.eventId, buffer.entries().back().eventId);

  // A new epoch neither merges into nor keeps the old episode.
  buffer.record("a", Reason::situation, Kind::rejectedOpen, 2, 1);
  ASSERT_EQ(buffer.entries().size(), 1u);
  EXPECT_EQ(buffer.entries()[0].accountEpoch, 2);
  EXPECT_EQ(buffer.episodes().size(), 1u);
}

TEST(AppRejectionBufferTest, BoundsEntriesAndEpisodes) {
  AppRejectionBuffer buffer;
  for (int i = 0; i < 65; ++i) {
    buffer.record("app" + std::to_string(i), Reason::unspecified, Kind::rejectedOpen, 1, i * 0.1);
  }
  EXPECT_EQ(buffer.entries().size(), 20u);
  EXPECT_EQ(buffer.entries().front().app, "app45");
  EXPECT_EQ(buffer.episodes().size(), 64u);
  EXPECT_FALSE(buffer.episodes().contains({1, "app0", Kind::rejectedOpen}));
}

TEST(AppRejectionReasonsTest, MapsBlockReasonsAndOpenRefusals) {
  EXPECT_EQ(AppRejectionReasons::fromBlockReason(std::nullopt), std::nullopt);
  EXPECT_EQ(AppRejectionReasons::fromBlockReason("lp_depleted"), std::nullopt);
  EXPECT_EQ(AppRejectionReasons::fromBlockReason("calendar_block"), Reason::situation);
  EXPECT_EQ(AppRejectionReasons::fromBlockReason("active_task_block"), Reason::activeTask);

  struct Case {
    std::optional<AutoTrackOpenRefusal> refusal;
    std::optional<std::string> blockReason;
    Reason expected;
  };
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
