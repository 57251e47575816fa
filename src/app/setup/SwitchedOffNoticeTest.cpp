/*
 * Checks the switched-off notice from the bare decision up to the posted notification. The first
 * tests call the tracker and the text function directly; the fixture tests feed service and filter
 * readings to the setup actions, then compare the stored reading with what reached the
 * notification client. Deciding and posting are separate steps: recording a reading decides, and
 * running the executor until idle lets the notice post. Several tests change the state between the
 * two to see that the post takes it into account.
 */
#include "app/setup/DeviceSetupTestFixture.h"
#include "app/setup/OffNoticeTracker.h"
#include "app/setup/SwitchedOffNoticeText.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::DeviceSetupFixture;
using Reading = ComponentReading;
using Grace = DeviceSetupLockIn::GraceAnswer;
constexpr auto service = OffNoticeComponent::blockingService;
constexpr auto filter = OffNoticeComponent::contentFilter;

TEST(OffNoticeTrackerTest, OnlyAnUnsuppressedOnToOffChangeGivesATicket) {
  // The store column holds a value for each conclusive change, with or without a ticket, and the
  // generation is 1 in just those rows. An inconclusive or repeated reading leaves both untouched.
  const struct {
    std::optional<Reading> previous;
    Reading current;
    bool suppressed;
    std::optional<Reading> store;
    bool ticket;
    int generation;
  } cases[] = {
      {std::nullopt, Reading::off, false, Reading::off, false, 1},
      {std::nullopt, Reading::inconclusive, false, std::nullopt, false, 0},
      {Reading::on, Reading::inconclusive, false, std::nullopt, false, 0},
      {Reading::on, Reading::on, false, std::nullopt, false, 0},
      {Reading::on, Reading::off, false, Reading::off, true, 1},
      {Reading::on, Reading::off, true, Reading::off, false, 1},
      {Reading::off, Reading::on, false, Reading::on, false, 1},
      {Reading::off, Reading::off, false, std::nullopt, false, 0},
  };
  for (const auto &c : cases) {
    // A new tracker per row, so the expected generation counts this one transition alone.
    OffNoticeTracker tracker;
    const auto result = tracker.transition(filter, c.previous, c.current, c.suppressed);
    EXPECT_EQ(result.store, c.store);
    EXPECT_EQ(result.ticket.has_value(), c.ticket);
    EXPECT_EQ(tracker.generation(filter), c.generation);
    // Generations are kept per component: a filter change must not outdate a ticket for the
    // service.
    EXPECT_EQ(tracker.generation(service), 0);
  }
}

TEST(OffNoticeTrackerTest, NamesAndStoredReadings) {
  EXPECT_EQ(lastConclusiveKey(service), "qm.lastConclusive.blockingService");
  EXPECT_EQ(switchedOffNoticeIdentifier(filter), "qm-switched-off-contentFilter");
  EXPECT_EQ(OffTransitionNotice::componentFromRaw("contentFilter"), filter);
  // Matching is case-sensitive, and a near miss gives no component instead of a guess.
  EXPECT_EQ(OffTransitionNotice::componentFromRaw("ContentFilter"), std::nullopt);
  EXPECT_EQ(conclusiveFromStored("on"), Reading::on);
  EXPECT_EQ(conclusiveFromStored("off"), Reading::off);
  EXPECT_EQ(conclusiveFromStored("On"), std::nullopt);
  EXPECT_EQ(conclusiveFromStored(std::nullopt), std::nullopt);
}

TEST(SwitchedOffNoticeTextTest, TheGraceVariantPutsTheGraceLineAboveTheBody) {
  using MacAppStrings::Key;
  const auto locale = MacAppStrings::Locale::en;
  const auto plain = switchedOffNoticeText(service, SwitchedOffNoticeVariant::plain, locale);
  EXPECT_EQ(plain.first, MacAppStrings::text(Key::blockingServiceOffTitle, locale));
  EXPECT_EQ(plain.second, MacAppStrings::text(Key::blockingServiceOffBody, locale));
  const auto grace = switchedOffNoticeText(filter, SwitchedOffNoticeVariant::grace, locale);
  // The title is the same in both variants; grace changes only the body, by putting a line and a
  // newline in front.
  EXPECT_EQ(grace.first, MacAppStrings::text(Key::contentFilterOffTitle, locale));
  EXPECT_EQ(grace.second, MacAppStrings::text(Key::contentFilterOffGraceBody, locale) + "\n" +
                              MacAppStrings::text(Key::contentFilterOffBody, locale));
}

using SwitchedOffNotices = DeviceSetupFixture;

TEST_F(SwitchedOffNotices, OnlyASwitchOffTheAppDidNotCausePostsANotice) {
  // Two different outcomes hide behind an empty posted list. Where storedAfter is "off", the
  // switch-off was recorded but no notice was due; where it stays "on", the reading was
  // inconclusive and a later real switch-off can still be noticed.
  const struct {
    const char *name;
    std::optional<std::string> storedBefore;
    std::function<void(DeviceSetupFixture &)> setup;
    OffNoticeComponent component;
    std::optional<std::string> storedAfter;
    std::vector<std::string> posted;
  } cases[] = {
      {"first launch with the filter off",
       std::nullopt,
       [](auto &f) {
         f.daemonRuns();
         f.filterReads(false);
       },
       filter,
       "off",
       {}},
      {"filter switched off",
       "on",
       [](auto &f) {
         f.daemonRuns();
         f.filterReads(false);
       },
       filter,
       "off",
       {"qm-switched-off-contentFilter"}},
      {"service switched off in settings",
       "on",
       [](auto &f) { f.daemonRefuses(); },
       service,
       "off",
       {"qm-switched-off-blockingService"}},
      {"service merely not running",
       "on",
       [](auto &f) {
         // This answer is what separates the case from the one above: the daemon refuses in both,
         // but here that doesn't count as switched off.
         f.backgroundAnswer = false;
         f.daemonRefuses();
       },
       service,
       "on",
       {}},
      {"service unreachable",
       "on",
       [](auto &f) { f.actions->recordPollFailure(DaemonError::invalidResponse(), f.now); },
       service,
       "on",
       {}},
      {"filter off while the service installs",
       "on",
       [](auto &f) {
         f.actions->recordLaunchCheck(DaemonHealth::LaunchCheck::notRunning);
         f.executor.runUntilIdle();
         // The handlers ignore what they are given; perform() is called just to have an install
         // under way when the filter reads off.
         DeviceSetupActions::Handlers handlers{[](auto) {}, [](auto) {}, [] {}};
         f.actions->setHandlers(handlers);
         f.actions->perform(DeviceSetupAction::installDaemon);
         f.filterReads(false);
       },
       filter,
       "off",
       {}},
      {"filter off in the startup grace",
       "on",
       [](auto &f) {
         // The grace has to begin before the reading arrives, since suppression is judged when the
         // reading is recorded.
         f.actions->beginStartupGrace();
         f.filterReads(false);
       },
       filter,
       "off",
       {}},
      {"filter off without the service",
       "on",
       [](auto &f) {
         f.actions->recordLaunchCheck(DaemonHealth::LaunchCheck::notInstalled);
         f.filterReads(false);
       },
       filter,
       "off",
       {}},
      {"filter off while an upgrade is held",
       "on",
       [](auto &f) {
         f.actions->setUpgradeHeld(true);
         f.daemonRuns();
         f.filterReads(false);
       },
       filter,
       "off",
       {}},
      {"filter can't be checked",
       "on",
       [](auto &f) {
         f.daemonRuns();
         f.records = FilterPropertiesReader::Failure{"no"};
         f.actions->recordFilterConfigFailure(false, f.now);
         f.executor.runUntilIdle();
       },
       filter,
       "on",
       {}},
  };
  for (const auto &c : cases) {
    // All rows share one fixture, so stored readings and posted notices of the previous row are
    // cleared first.
    defaults->values.clear();
    client->added.clear();
    if (c.storedBefore) {
      // Goes in before build() and the readings, so that the row's first reading is compared with
      // it.
      store(c.component, *c.storedBefore);
    }
    build();
    c.setup(*this);
    executor.runUntilIdle();
    EXPECT_EQ(stored(c.component), c.storedAfter) << c.name;
    EXPECT_EQ(postedIds(), c.posted) << c.name;
  }
}

// The generation goes 1 for the first on, 2 for off and 3 for on again. The ticket issued at 2 no
// longer matches at posting time, so the notice is dropped.
TEST_F(SwitchedOffNotices, TurningBackOnBeforePostingDropsTheNotice) {
  daemonRuns();
  filterReads(true);
  ASSERT_EQ(stored(filter), "on");
  executor.advance(1);
  // The executor must not run between this reading and the next, or the notice would post before
  // the filter is back on.
  actions->recordFilterConfig(false, false, now);
  // The post waits on the main queue; the filter is back on before it runs.
  actions->recordFilterConfig(true, false, now);
  executor.runUntilIdle();
  EXPECT_EQ(actions->offNotices().generation(filter), 3);
  EXPECT_EQ(stored(filter), "on");
  EXPECT_TRUE(client->added.empty());
}

TEST_F(SwitchedOffNotices, GraceIsWorkedOutAgainWhenTheNoticePosts) {
  using MacAppStrings::Key;
  const auto en = MacAppStrings::Locale::en;
  const std::string graceBody = MacAppStrings::text(Key::contentFilterOffGraceBody, en) + "\n" +
                                MacAppStrings::text(Key::contentFilterOffBody, en);
  const std::string plainBody = MacAppStrings::text(Key::contentFilterOffBody, en);
  // The body follows atPost, not atDecision: applies then doesNotApply gives the plain body. A row
  // without a body expects no notice at all.
  const struct {
    Grace atDecision;
    Grace atPost;
    std::optional<std::string> fingerprintAtPost;
    std::optional<std::string> body;
  } cases[] = {
      {Grace::applies, Grace::applies, "account-1", graceBody},
      {Grace::undecided, Grace::applies, "account-1", graceBody},
      {Grace::applies, Grace::doesNotApply, "account-1", plainBody},
      // The credential went, or now belongs to another account.
      {Grace::applies, Grace::applies, std::nullopt, std::nullopt},
      {Grace::applies, Grace::applies, "account-2", std::nullopt},
  };
  for (const auto &c : cases) {
    defaults->values.clear();
    client->added.clear();
    // The account at decision time is the same in each row; fingerprintAtPost then keeps, removes
    // or replaces it.
    lockIn->fingerprint = "account-1";
    build();
    daemonRuns();
    filterReads(true);
    executor.advance(1);
    lockIn->grace = c.atDecision;
    actions->recordFilterConfig(false, false, now);
    // Changed after the decision but before the executor runs, which is the gap this test is
    // about.
    lockIn->grace = c.atPost;
    lockIn->fingerprint = c.fingerprintAtPost;
    executor.runUntilIdle();
    // Nothing was posted in these rows, so the checks on added[0] below must be skipped.
    if (!c.body) {
      EXPECT_TRUE(client->added.empty());
      continue;
    }
    ASSERT_EQ(client->added.size(), 1u);
    EXPECT_EQ(client->added[0].identifier, "qm-switched-off-contentFilter");
    EXPECT_EQ(client->added[0].title, MacAppStrings::text(Key::contentFilterOffTitle, en));
    EXPECT_EQ(client->added[0].body, *c.body);
    EXPECT_EQ(client->added[0].soundName, std::nullopt);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[DeviceSetup] contentFilter switched off: posting the notice"),
            lines.end());
}

} // namespace
} // namespace qm
