/*
 * Tests four small launch and quit decisions that need no window, clock or installer: the page's
 * release, link spacing, hiding the window after login, and holding a quit. Times and states are
 * passed in as plain values, so each boundary can be hit exactly. The log lines are compared too,
 * as they are part of the results.
 */
#include "app/shell/DeviceSetupNavigation.h"
#include "app/shell/InstallQuitHold.h"
#include "app/shell/LaunchActivationOutcome.h"
#include "app/shell/LoginWindowDecision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

TEST(LaunchDecisionsTest, FilterSettleReleasesAtOnceOrAfterTheReplaceGrace) {
  using Kind = LaunchActivationOutcome::Kind;
  const LaunchRelease now{0.0, "released (filter activation settled)"};
  const LaunchRelease grace{2.0, "released (filter activation settled + 2.0s replace grace)"};
  struct Case {
    LaunchActivationOutcome outcome;
    LaunchRelease release;
  };
  // A failed activation that replaced a filter still gets the grace, and a pending reboot does
  // not, even with the flag set.
  const std::vector<Case> cases = {
      {{Kind::completed, true}, grace},
      {{Kind::failed, true}, grace},
      {{Kind::completed, false}, now},
      {{Kind::failed, false}, now},
      {{Kind::willCompleteAfterReboot, true}, now},
      {{Kind::needsUserApproval, false}, now},
      {{Kind::skipped, false}, now},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(LaunchRelease::afterActivation(c.outcome), c.release)
        << static_cast<int>(c.outcome.kind) << " replaced=" << c.outcome.replaced;
  }
  EXPECT_EQ(LaunchRelease::atDeadline(), (LaunchRelease{5.0, "released (deadline)"}));
}

TEST(LaunchDecisionsTest, LinkThrottleSpacesAcceptedLinksByTwoSeconds) {
  struct Case {
    std::string name;
    std::vector<double> arrivals;
    std::vector<bool> accepted;
  };
  // Spacing is measured from the last accepted link. In the first case 101.5 is refused, 1.5 s
  // after 100, and 102.5 passes because it is 2.5 s after 100, not 1 s after 101.5.
  const std::vector<Case> cases = {
      {"1.5 s apart, then 2.5 s after the first", {100, 101.5, 102.5}, {true, false, true}},
      {"exactly 2 s apart", {100, 102}, {true, true}},
      {"throttled links do not move the window",
       {100, 101, 101.9, 102},
       {true, false, false, true}},
      {"a clock that went backwards", {100, 99}, {true, true}},
      {"same instant", {100, 100}, {true, false}},
  };
  for (const Case &c : cases) {
    // A new throttle for each case, since the accepted time would otherwise carry over into the
    // next.
    DeviceSetupNavigation::Throttle throttle;
    std::vector<bool> accepted;
    for (double t : c.arrivals) {
      accepted.push_back(throttle.accept(t));
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }
}

TEST(LaunchDecisionsTest, WindowStaysHiddenOnlyRightAfterTheConsoleLogin) {
  struct Case {
    std::optional<double> seconds;
    bool shows;
    std::string line;
  };
  // The window stays hidden from 0 up to, but not including, 90 seconds. The log drops the
  // fraction but the decision does not: 89.99 logs 89 and hides, while -0.5 logs 0 and still
  // shows. A missing value and NaN both log unknown and show the window.
  const std::vector<Case> cases = {
      {30.7, false, "[Launch] seconds since console login=30 → showsWindow=false"},
      {0, false, "[Launch] seconds since console login=0 → showsWindow=false"},
      {89.99, false, "[Launch] seconds since console login=89 → showsWindow=false"},
      {90, true, "[Launch] seconds since console login=90 → showsWindow=true"},
      {-0.5, true, "[Launch] seconds since console login=0 → showsWindow=true"},
      {-12, true, "[Launch] seconds since console login=-12 → showsWindow=true"},
      {std::nullopt, true, "[Launch] seconds since console login=unknown → showsWindow=true"},
      {NAN, true, "[Launch] seconds since console login=unknown → showsWindow=true"},
  };
  for (const Case &c : cases) {
    const auto decision = LoginWindowDecision::decide(c.seconds);
    EXPECT_EQ(decision.showsWindow, c.shows) << c.line;
    EXPECT_EQ(decision.logLine, c.line);
  }
}

// The steps share one hold and depend on their order.
TEST(LaunchDecisionsTest, QuitWaitsForARunningInstall) {
  using Answer = InstallQuitHold::Answer;
  InstallQuitHold hold;
  EXPECT_EQ(hold.quitRequested(false),
            (InstallQuitHold::QuitDecision{Answer::terminateNow, false}));
  EXPECT_FALSE(hold.installFinished()); // nothing was held

  EXPECT_EQ(hold.quitRequested(true),
            (InstallQuitHold::QuitDecision{Answer::terminateLater, true}));
  // The second quit is held as well but does not start a new hold, so the caller's one-time steps
  // are not repeated.
  EXPECT_EQ(hold.quitRequested(true),
            (InstallQuitHold::QuitDecision{Answer::terminateLater, false}));
  EXPECT_TRUE(hold.installFinished());
  EXPECT_FALSE(hold.held);
  // The first call used up the hold, so a second end of install must not let another quit proceed.
  EXPECT_FALSE(hold.installFinished());
}

} // namespace
} // namespace qm
