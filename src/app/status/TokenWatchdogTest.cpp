/*
 * Runs the watchdog through a small driver that plays both the status poller and the shell. Times
 * are plain numbers passed in, so an hour of polling needs no waiting. The tests cover a short
 * streak that resets, the spacing and cap of reloads over a long streak, and a reload the shell
 * refuses.
 */
#include "app/status/TokenWatchdog.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

using namespace TokenWatchdog;

// Feeds one report at `now`, answering a reload request with `shellStarts`;
// returns whether a reload was started.
struct Driver {
  State state;
  int refreshSignals = 0;
  std::vector<std::string> lines;

  // The state from feed() is stored before reloadAnswered() gets it, so the answer sees the streak
  // already counted. False means either that no reload was asked for or that the shell refused it.
  bool feedAt(bool invalid, double now, bool shellStarts = true) {
    Step step = feed(state, invalid, now);
    refreshSignals += step.signalRefresh ? 1 : 0;
    lines.insert(lines.end(), step.lines.begin(), step.lines.end());
    state = step.next;
    if (!step.askReload) {
      return false;
    }
    step = reloadAnswered(state, shellStarts, now);
    lines.insert(lines.end(), step.lines.begin(), step.lines.end());
    state = step.next;
    return shellStarts;
  }
};

TEST(TokenWatchdogTest, FourInvalidPollsThenAValidOneResetsWithoutReload) {
  Driver d;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(d.feedAt(true, i * 2.0));
  }
  EXPECT_EQ(d.refreshSignals, 1);
  EXPECT_EQ(d.lines, std::vector<std::string>{
                         "auth_token_invalid: signalled SPA to re-forward daemon token"});
  d.feedAt(false, 8);
  EXPECT_EQ(d.state, State{});
  d.feedAt(true, 10);
  EXPECT_EQ(d.refreshSignals, 2) << "a new streak signals again";
}

TEST(TokenWatchdogTest, ReloadsAreSpacedByADoublingBackOffAndCapped) {
  Driver d;
  std::vector<double> reloadTimes;
  // Polls every 2 s for an hour of app-clock time.
  for (double now = 0; now < 3600; now += 2) {
    if (d.feedAt(true, now)) {
      reloadTimes.push_back(now);
    }
  }
  EXPECT_EQ(d.refreshSignals, 1);
  // The fifth poll (t = 8) reloads; then at least 30, 60, 120, 240 s apart.
  EXPECT_EQ(reloadTimes, (std::vector<double>{8, 38, 98, 218, 458}));
  // 30 doubles to 60, 120 and 240; the fourth reload makes 480, which is cut to 300.
  EXPECT_EQ(d.state.reloadBackoff, kBackoffCap);
  EXPECT_EQ(d.lines[1], "auth_token_invalid persisted 5 polls → reloading WebView (attempt 1/5)");
  // Polls start at t = 0 and come every 2 s, so t = 458 is poll 458 / 2 + 1 = 230.
  EXPECT_EQ(d.lines.back(),
            "auth_token_invalid persisted 230 polls → reloading WebView (attempt 5/5)");
}

TEST(TokenWatchdogTest, ARefusedReloadIsAskedAgainNextPollWithoutUsingAnAttempt) {
  Driver d;
  for (int i = 0; i < 4; ++i) {
    d.feedAt(true, i * 2.0);
  }
  EXPECT_FALSE(d.feedAt(true, 8, /*shellStarts=*/false));
  EXPECT_EQ(d.lines.back(),
            "auth_token_invalid persisted 5 polls → reload deferred: shell load in progress");
  EXPECT_EQ(d.state.reloadAttempts, 0);
  // A refusal sets no waiting time, which is why the poll at t = 10 may ask again.
  EXPECT_FALSE(d.state.reloadNextAttempt);
  EXPECT_TRUE(d.feedAt(true, 10));
  EXPECT_EQ(d.state.reloadAttempts, 1);
}

} // namespace
} // namespace qm
