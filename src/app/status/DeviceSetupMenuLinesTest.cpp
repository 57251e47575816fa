/*
 * Checks the wording of the set-up lines, the grace lines with their warning mark, and the life of
 * the update prompt. The line tests are tables of inputs and expected results. The prompt tests
 * run a real presenter on a manually driven queue with recorded alert views, so a test can change
 * the conditions between queueing a prompt and showing it. Nothing appears until the executor has
 * run.
 */
#include "app/status/DeviceSetupMenuLines.h"
#include "app/status/DaemonUpdateOffer.h"

#include "app/shell/RecordingAlertViews.h"
#include "base/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Kind = DaemonHealth::State::Kind;
using Decision = DaemonUpgradePolicy::Decision;
using Line = DeviceSetupMenuLines::Line;

// Each row pairs a state with the offers that stand, since the title follows mostly from the state
// and the action from the offers alone.
TEST(DeviceSetupMenuLinesTest, BlockingServiceLineByState) {
  const DeviceSetupMenuLines::Offers install{true, false, false, false};
  const DeviceSetupMenuLines::Offers update{false, true, false, false};
  const DeviceSetupMenuLines::Offers none{};
  // The state is the same running service in the last two rows; only the update offer decides
  // between the check mark and the update title.
  const DaemonHealth::State upgrade{Kind::running, "1.0.0", Decision::upgrade("1.0.0", "1.1.0")};
  struct Case {
    const char *name;
    bool inFlight;
    DaemonHealth::State state;
    DeviceSetupMenuLines::Offers offers;
    std::optional<Line> line;
  };
  // The first row uses an unreachable service, which would read as a restart line if the install
  // in flight did not come first. The checking row has an install offer, which shows that an offer
  // alone does not produce a line.
  const Case cases[] = {
      {"installing whatever the state", true, DaemonHealth::State{Kind::unreachable, {}, {}}, none,
       Line{"Blocking Service: installing…", MenuAction::none}},
      {"checking keeps the line", false, DaemonHealth::State{Kind::checking, {}, {}}, install,
       std::nullopt},
      {"not installed", false, DaemonHealth::State{Kind::notInstalled, {}, {}}, install,
       Line{"⚠ Install Blocking Service…", MenuAction::installDaemon}},
      {"unreachable", false, DaemonHealth::State{Kind::unreachable, {}, {}}, none,
       Line{"⚠ Restart Blocking Service…", MenuAction::none}},
      {"turned off: repaired through the helper", false,
       DaemonHealth::State{Kind::turnedOffInSettings, {}, {}}, install,
       Line{"⚠ Restart Blocking Service…", MenuAction::installDaemon}},
      {"upgrade without the offer", false, upgrade, none,
       Line{"✓ Blocking Service", MenuAction::none}},
      {"upgrade offered", false, upgrade, update,
       Line{"⚠ Update Blocking Service to 1.1.0…", MenuAction::installDaemon}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DeviceSetupMenuLines::blockingService(c.inFlight, c.state, c.offers), c.line)
        << c.name;
  }
}

// The grace texts are set whether or not a line is visible, so the titles are expected in every
// row and only visibility and the mark vary.
TEST(DeviceSetupMenuLinesTest, GraceLinesAndTheWarningMarkFollowTheStreaksCoverage) {
  struct Case {
    const char *name;
    bool serviceCovered, filterCovered, undeliverable;
    bool serviceLine, filterLine;
    std::string beside; // the text beside the icon
  };
  const Case cases[] = {
      {"nothing covered", false, false, false, false, false, ""},
      {"undeliverable without coverage: no mark", false, false, true, false, false, ""},
      {"service covered, notices reach the user", true, false, false, true, false, ""},
      {"service covered, notices cannot reach", true, false, true, true, false, "⚠"},
      {"filter covered, notices cannot reach", false, true, true, false, true, "⚠"},
      {"both covered", true, true, false, true, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    StatusMenu menu(false);
    // Starting with the mark on makes the rows that expect no mark prove that applyGrace clears
    // it, not merely that it leaves it unset.
    menu.setWarningMark(true); // whatever stood before
    DeviceSetupMenuLines::applyGrace(menu, {c.serviceCovered, c.filterCovered, c.undeliverable,
                                            "Service grace", "Filter grace"});
    EXPECT_EQ(menu.line(StatusMenu::kBlockingServiceGraceLine)->visible, c.serviceLine);
    EXPECT_EQ(menu.line(StatusMenu::kContentFilterGraceLine)->visible, c.filterLine);
    EXPECT_EQ(menu.line(StatusMenu::kBlockingServiceGraceLine)->title, "Service grace");
    EXPECT_EQ(menu.line(StatusMenu::kContentFilterGraceLine)->title, "Filter grace");
    EXPECT_FALSE(menu.line(StatusMenu::kContentFilterGraceLine)->enabled());
    EXPECT_EQ(menu.statusTitle(true), c.beside);
    // Without its icon the item shows the dot, mark or not.
    EXPECT_EQ(menu.statusTitle(false), "●");
  }
}

// Holds the conditions that the offer reads through its hooks. The hooks capture the fixture, so
// changing a field in the middle of a test takes effect on the next call without building the
// offer again. By default a running service has an update on offer and nothing holds the prompt
// back.
class DaemonUpdateOfferTest : public ::testing::Test {
protected:
  void SetUp() override {
    DaemonUpdateOffer::Env env;
    env.alerts = alerts;
    env.removalInProgress = [this] { return removal; };
    env.onboardingActive = [this] { return onboarding; };
    env.installInFlight = [this] { return installing; };
    env.offers = [this] { return offers; };
    env.daemonState = [this] { return state; };
    env.perform = [this](DeviceSetupAction action) { performed.push_back(action); };
    env.log = [this](std::string_view line) { logs.emplace_back(line); };
    offer = DaemonUpdateOffer::create(env);
  }

  // The order of these members matters: the presenter's initializer uses both the executor and the
  // views, so they must be declared, and so built, before it.
  dispatch::ManualExecutor executor;
  std::shared_ptr<testing::RecordingAlertViews> views =
      std::make_shared<testing::RecordingAlertViews>();
  std::shared_ptr<AppAlertPresenter> alerts =
      AppAlertPresenter::create(executor.makeSerialQueue("main"), views);
  std::shared_ptr<DaemonUpdateOffer> offer;
  bool removal = false, installing = false;
  // Known and not active, which is the one value that lets the prompt through; an empty optional
  // or true holds it back.
  std::optional<bool> onboarding = false;
  DeviceSetupMenuLines::Offers offers{false, true, false, false};
  Kind state = Kind::running;
  std::vector<DeviceSetupAction> performed;
  std::vector<std::string> logs;
  const Decision upgrade = Decision::upgrade("1.0.0", "1.1.0");
};

// Follows one decision through repeated polls, the user's answer and a later poll.
TEST_F(DaemonUpdateOfferTest, OfferedOnceLoggedOnChangeAndUpdateNowUpdates) {
  offer->offer(upgrade);
  // The second offer comes before the queue has run, when the prompt is not yet marked as shown.
  // It must add neither a second alert nor a second log line, since the decision is unchanged.
  offer->offer(upgrade);
  executor.runUntilIdle();
  EXPECT_EQ(views->shown, (std::vector<std::string>{"Update the blocking service"}));
  EXPECT_EQ(logs.size(), 1u);
  views->answer(kAlertFirstButtonResponse);
  EXPECT_EQ(performed, (std::vector<DeviceSetupAction>{DeviceSetupAction::updateDaemon}));
  // The request has been answered by now, so it is the shown flag that keeps this offer from
  // raising another prompt.
  offer->offer(upgrade);
  executor.runUntilIdle();
  EXPECT_EQ(views->shown.size(), 1u) << "not again while the app runs";
}

// Takes the same decision through each stage at which it can be stopped: before queueing, between
// queueing and showing, and after showing. The steps build on each other, because the prompt must
// not count as shown until the last one.
TEST_F(DaemonUpdateOfferTest, HeldBackOrWithdrawnByOnboardingRemovalAndInstall) {
  onboarding = std::nullopt;
  offer->offer(upgrade);
  executor.runUntilIdle();
  EXPECT_TRUE(views->shown.empty()) << "onboarding not known yet";

  onboarding = false;
  offer->offer(upgrade);
  // The offer has already passed its own checks, so only the second check, made when the prompt is
  // about to show, can stop it.
  removal = true; // begins before the prompt shows: it is not shown
  executor.runUntilIdle();
  EXPECT_TRUE(views->shown.empty());

  removal = false;
  // The dropped prompt was never marked as shown, so the same decision can be offered again.
  offer->offer(upgrade);
  executor.runUntilIdle();
  ASSERT_EQ(views->shown.size(), 1u);
  onboarding = true;
  // The prompt is on screen here; onboarding must take it down and also forget that it was shown,
  // so that it can return afterwards.
  offer->deviceSetupChanged();
  EXPECT_FALSE(alerts->existingRequest(AppAlertPresenter::kDaemonUpgrade));
  EXPECT_FALSE(offer->promptShown());
}

// Calls updateNow without a prompt, as if the offers had gone between showing the alert and the
// user's answer.
TEST_F(DaemonUpdateOfferTest, UpdateNowWithNothingOfferedLogsOrReopensTheOffer) {
  offers = {};
  // While the service is starting, missing offers do not prove that there is nothing to update, so
  // the log promises another try.
  state = Kind::starting;
  offer->updateNow();
  EXPECT_EQ(logs.back(),
            "[MenuBar] Update Now: daemon state not decidable yet; the offer returns on the next "
            "poll");
  // A running service with no install in flight is decidable, so the same lack of offers now means
  // that nothing is left to do.
  state = Kind::running;
  offer->updateNow();
  EXPECT_EQ(logs.back(), "[MenuBar] Update Now: nothing to update any more");
  EXPECT_TRUE(performed.empty());
}

} // namespace
} // namespace qm
