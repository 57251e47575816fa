/*
 * Tables of inputs and expected texts pin the menu's wording, the coin notices and the removal
 * line. Many cases sit on an edge: a balance that rounds to 0.00, a value exactly on a threshold,
 * the end of the grace period, a missing or NaN number. The functions take plain values, the
 * current time included, so no daemon, menu or timer is involved.
 */
#include "app/status/StatusLines.h"
#include "app/status/CoinNotices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qm {
namespace {

TEST(StatusLinesTest, EarnRatesReasonsAndLines) {
  struct Rate {
    std::optional<double> rate;
    const char *suffix;
  };
  // Rates are rounded to two decimals before trailing zeros and a bare point are cut: 1.5 becomes
  // "1.50" and then "1.5", 2 becomes "2.00" and then "2". 10.999 rounds to "11.00" first and so
  // ends as "+11". Zero takes the plus sign too.
  for (const auto &c : std::vector<Rate>{{std::nullopt, ""},
                                         {1.5, " (+1.5 Coins/hr)"},
                                         {2, " (+2 Coins/hr)"},
                                         {0, " (+0 Coins/hr)"},
                                         {-0.25, " (-0.25 Coins/hr)"},
                                         {10.999, " (+11 Coins/hr)"}}) {
    EXPECT_EQ(StatusLines::earnRateSuffix(c.rate), c.suffix);
  }

  struct Reason {
    std::optional<std::string> code;
    double energy;
    const char *label;
  };
  // A known code decides the label whatever the balance, so daily_cap at 0 stays "Daily Limit".
  // The balance counts only for an unknown or missing code: 0.004 prints as 0.00 and means none
  // left, while 0.005 prints as 0.01 and stays "Blocked". NaN neither prints as 0.00 nor compares
  // below zero, so it is "Blocked" as well.
  for (const auto &c : std::vector<Reason>{{"calendar_block", 5, "Scheduled Block"},
                                           {"active_task_block", 5, "Focus Block"},
                                           {"daily_cap", 0, "Daily Limit"},
                                           {"coins_depleted", 0, "Out of Coins"},
                                           {"always_block", 0, "Fully blocked"},
                                           {"something_new", 5, "Blocked"},
                                           {std::nullopt, 5, "Blocked"},
                                           // The balance ran out, and no one said why.
                                           {std::nullopt, 0, "Out of Coins"},
                                           {std::nullopt, -0.0, "Out of Coins"},
                                           {std::nullopt, 0.004, "Out of Coins"},
                                           {std::nullopt, -2, "Out of Coins"},
                                           {"something_new", 0, "Out of Coins"},
                                           {std::nullopt, 0.005, "Blocked"},
                                           {std::nullopt, std::nan(""), "Blocked"}}) {
    EXPECT_EQ(StatusLines::reasonLabel(c.code, c.energy), c.label) << c.energy;
  }

  EXPECT_EQ(StatusLines::blockingLine(true, 12.5), "Blocking: Active (12.50 Coins)");
  EXPECT_EQ(StatusLines::blockingLine(false, 0), "Blocking: Inactive (0.00 Coins)");
  // This balance prints as "-0.00" at two decimals, and the sign has to go.
  EXPECT_EQ(StatusLines::blockingLine(true, -0.00002), "Blocking: Active (0.00 Coins)");
  EXPECT_EQ(StatusLines::activeTaskLine("Write", 1.5), "Active: Write (+1.5 Coins/hr)");
  EXPECT_EQ(StatusLines::activeTaskLine("Write", std::nullopt), "Active: Write");
  // An empty title counts as no task, even with a rate given.
  EXPECT_FALSE(StatusLines::activeTaskLine("", 1.5));
  // The end of the grace period is exclusive: with a start at 100, 119.9 is still inside and 120
  // is not.
  EXPECT_EQ(StatusLines::failedPollLine(100, 119.9), "Blocking service starting");
  EXPECT_EQ(StatusLines::failedPollLine(100, 120), "Blocking service unreachable");
  EXPECT_EQ(StatusLines::failedPollLine(std::nullopt, 0), "Blocking service unreachable");
  EXPECT_EQ(StatusLines::programGoneLine(false, 3),
            "Blocking: Inactive (3.00 Coins), last known (this app is no longer where it was "
            "installed)");
  // Without a last balance the blocking flag is ignored, so true must not turn into a claim that
  // blocking is active.
  EXPECT_EQ(StatusLines::programGoneLine(true, std::nullopt),
            "Blocking: not known (this app is no longer where it was installed)");
}

TEST(CoinNoticesTest, ThresholdCrossings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    // The balance at the previous poll; none before the first one.
    std::optional<double> last;
    double energy;
    std::optional<double> low, high;
    std::optional<bool> lowOn, highOn;
    std::vector<std::string> kinds;
  };
  // Landing exactly on a threshold counts as crossing it: 12 to 10 notifies at a low threshold of
  // 10, and 19 to 20 at a high one of 20. From 10 to 9 nothing is sent, because 10 was already on
  // the low side. An absent switch acts like one turned off, and NaN in either balance or in the
  // thresholds gives no notice.
  const std::vector<Case> cases = {
      {"first poll never notifies", std::nullopt, 5, 10, 1, true, true, {}},
      {"falls onto the low threshold", 12, 10, 10, std::nullopt, true, std::nullopt, {"low-lp"}},
      {"already below", 10, 9, 10, std::nullopt, true, std::nullopt, {}},
      {"low switch absent means off", 12, 10, 10, std::nullopt, std::nullopt, std::nullopt, {}},
      {"rises onto the high threshold", 19, 20, std::nullopt, 20, std::nullopt, true, {"high-lp"}},
      {"high threshold of zero never", -5, 1, std::nullopt, 0, std::nullopt, true, {}},
      {"high switch off", 19, 20, std::nullopt, 20, std::nullopt, false, {}},
      {"NaN energy", 12, nan, 10, 20, true, true, {}},
      {"NaN before", nan, 5, 10, 1, true, true, {}},
      {"NaN threshold", 12, 5, nan, nan, true, true, {}},
  };
  for (const auto &c : cases) {
    // A fresh status for each case, so no threshold or switch carries over from the one before.
    BlockingStatus status;
    status.energy = c.energy;
    status.lowLpThreshold = c.low;
    status.highLpThreshold = c.high;
    status.notifyMacosLowLp = c.lowOn;
    status.notifyMacosHighLp = c.highOn;
    std::vector<std::string> kinds;
    for (const auto &notice : CoinNotices::decide(c.last, status)) {
      kinds.push_back(notice.kind);
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
  }

  BlockingStatus status;
  status.energy = 10;
  status.lowLpThreshold = 10;
  status.notifyMacosLowLp = true;
  EXPECT_EQ(CoinNotices::decide(12, status),
            (std::vector<CoinNotices::Notice>{
                {"Low Coins", "Coins dropped to 10 (threshold: 10)", "low-lp"}}));
  // The low threshold and its switch stay set from above, yet a rise from 3 to 25.4 must put the
  // high notice first. The body shows the balance as a whole number, 25.
  status.energy = 25.4;
  status.highLpThreshold = 20;
  status.notifyMacosHighLp = true;
  EXPECT_EQ(CoinNotices::decide(3, status)[0].body, "Coins are back to 25 (threshold: 20)");
}

// The menu's removal line: shown for a removal asked for or under way, as
// the daemon last told it, moved app or not; hidden otherwise.
TEST(StatusLines, RemovalLineFollowsTheShownRemoval) {
  using State = RemovalSnapshot::State;
  // Without a state the shell gets no snapshot at all, which differs from a snapshot whose state
  // is none. The two flags are set directly, to combine any snapshot with a silent daemon or a
  // moved app.
  const auto shellWith = [](std::optional<State> state, bool replied, bool appGone) {
    RemovalShell shell;
    if (state) {
      RemovalSnapshot snapshot;
      snapshot.state = *state;
      snapshot.launch = "L";
      snapshot.launchOrder = 1;
      snapshot.seq = 1;
      shell.accept(snapshot);
    }
    shell.daemonReplied = replied;
    shell.appGone = appGone;
    return shell;
  };
  const std::string asked = "Removal: asked for, waiting for the cooldown";
  const std::string approved = "Removal: approved, the blocking service is being removed";
  struct Case {
    const char *name;
    RemovalShell shell;
    std::optional<std::string> line;
  };
  // The three pending cases hold the same snapshot and differ only in the flags. It is shown while
  // the daemon replies or once the app is known to be gone; with neither, an old snapshot must not
  // pass for the present state.
  const Case cases[] = {
      {"none", shellWith(State::none, true, false), std::nullopt},
      {"pending", shellWith(State::pending, true, false), asked},
      {"committed", shellWith(State::committed, true, false), approved},
      {"finishing", shellWith(State::finishing, true, false), approved},
      {"pending, app moved away", shellWith(State::pending, false, true), asked},
      {"pending, daemon silent", shellWith(State::pending, false, false), std::nullopt},
      {"never told", shellWith(std::nullopt, false, false), std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(StatusLines::removalLine(c.shell), c.line) << c.name;
  }
}

} // namespace
} // namespace qm
