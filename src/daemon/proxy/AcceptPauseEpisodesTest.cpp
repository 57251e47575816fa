/*
 * Replays scripted failures and accepts, one after another on a single thread, against a fresh
 * object per case, and compares the numbers of the failures that were reported as beginning an
 * episode. An accept returns nothing, so the end of an episode shows only when a later failure
 * begins a new one.
 */
#include "daemon/proxy/AcceptPauseEpisodes.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm {
namespace {

struct Event {
  bool failure;
  std::uint64_t attempt;
};

TEST(AcceptPauseEpisodesTest, OnlyAnAcceptBegunAfterTheLatestFailureEndsTheEpisode) {
  struct Case {
    std::string what;
    std::vector<Event> events;
    std::vector<std::uint64_t> beginning; // failures that begin an episode
  };
  // In the second case accept 10 is not above the mark 11, so failure 12 still belongs to the
  // episode that 11 began.
  const std::vector<Case> cases = {
      {"failures in a row are one episode", {{true, 1}, {true, 2}, {true, 3}}, {1}},
      {"an accept begun before the failure, served after it",
       {{true, 11}, {false, 10}, {true, 12}},
       {11}},
      {"an accept begun after the failure", {{true, 11}, {false, 13}, {true, 14}}, {11, 14}},
      {"a failure numbered below the latest keeps the episode",
       {{true, 11}, {true, 9}, {false, 10}, {true, 15}},
       {11}},
      {"accepts alone begin nothing", {{false, 1}, {false, 2}, {true, 3}}, {3}},
  };
  for (const auto &c : cases) {
    AcceptPauseEpisodes episodes;
    std::vector<std::uint64_t> beginning;
    for (const auto &event : c.events) {
      if (!event.failure) {
        episodes.accepted(event.attempt);
      } else if (episodes.failed(event.attempt)) {
        beginning.push_back(event.attempt);
      }
    }
    EXPECT_EQ(beginning, c.beginning) << c.what;
  }
}

} // namespace
} // namespace qm
