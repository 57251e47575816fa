/*
 * Tests how single readings turn into queued observations, stored records and answers about
 * whether an off period counts. Each test starts with a signed-in coordinator whose coverage is
 * already answered, then moves fake clocks, feeds readings and checks the log, the write counts,
 * the requests and the open episodes. The clock steps are part of each test: they decide which
 * intervals have passed and how much awake time an episode holds. Requests wait in the fake
 * transport until a test answers them.
 */
#include "app/lock-in/LockInAppCoordinatorTestHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace qm {
namespace {

using testing::LockInAppCoordinatorTestBase;
using State = LockInReadingState;
using Grace = LockInAppCoordinator::GraceAnswer;
constexpr auto service = LockInControl::blockingService;
constexpr auto filter = LockInControl::contentFilter;

class LockInAppCoordinatorReadingsTest : public LockInAppCoordinatorTestBase {
protected:
  // The base must be set up first, because start launches a coordinator on its fakes.
  void SetUp() override {
    LockInAppCoordinatorTestBase::SetUp();
    start();
  }

  // A signed-in launch whose strict mode covers both controls.
  void start() {
    // The order is needed: adopting the credential and running the executor put the coverage
    // request in the transport, and only then can answerAll answer it. Without that answer no off
    // period could count.
    coordinator = launch();
    coordinator->adoptCredential("token-a", "device-1");
    executor.runUntilIdle();
    answerAll(true);
  }
  // Forgets every file and record, for the next case of a table.
  void restart() {
    // The old coordinator goes before its records are removed, so the next launch finds nothing
    // from the case before.
    coordinator.reset();
    transport->pending.clear();
    defaults->values.clear();
    secrets->remove();
    std::filesystem::remove(queuePath());
    // A case may have changed the boot, so the id of a fresh fake is put back.
    clocks.setBootSessionId(platform::FakeClocks().bootSessionId());
    start();
  }

  // The current time is passed as the observation time, so repeated off readings can add awake
  // time.
  void read(LockInControl control, State state, bool suppressed = false) {
    coordinator->recordReading(control, state, suppressed, std::nullopt, clocks.continuousNs());
  }
  // The caller's observation time is left empty, so without records the reading carries none at
  // all. The swap test depends on this.
  void readFilter(State state, std::optional<std::vector<LockInFilterRecord>> records = {}) {
    std::optional<LockInFilterSnapshot> snapshot;
    if (records) {
      snapshot = LockInFilterSnapshot{*records, clocks.continuousNs(), clocks.continuousNs()};
    }
    coordinator->recordReading(filter, state, false, snapshot, std::nullopt);
  }
  // Answers every waiting request: posts are taken, coverage has strict
  // mode on or off for both controls.
  void answerAll(bool strictOn = true) {
    while (!transport->pending.empty()) {
      answerCoverage(strictOn, R"(["blocking_service", "content_filter"])");
      if (!transport->pending.empty()) {
        answer(200);
      }
    }
  }
  // Throws when the control has no open episode. The reference points into the tracker, which
  // recordReading replaces, so copy what is needed before the next reading.
  const LockInEpisodeTracker::Open &episode(LockInControl control) {
    return coordinator->tracker().open.at(std::string(rawValue(control)));
  }

  std::shared_ptr<LockInAppCoordinator> coordinator;
};

TEST_F(LockInAppCoordinatorReadingsTest, AFirstOffOpensPersistsPostsAndAsksForCoverage) {
  read(service, State::on);
  executor.runUntilIdle();
  EXPECT_TRUE(logged("blocking_service first on of this boot (item "));
  answerAll();
  // Counted from here, because launching and the on reading have already caused requests and
  // possibly writes.
  const auto coverageAsks = requestsTo("/tasks/strict-mode/");
  const auto trackerWrites = defaults->writes[LockInAppCoordinator::trackerKey];

  clocks.advance(2);
  read(service, State::off);
  const std::string id = episode(service).episodeId;
  EXPECT_TRUE(logged("blocking_service off_open (episode " + id + ")"));
  // Only 2 s have passed, yet the opening is written at once because it queued an observation.
  EXPECT_EQ(defaults->writes[LockInAppCoordinator::trackerKey], trackerWrites + 1);
  // Asked again long before the 300 s are over, because a new episode opened.
  EXPECT_EQ(requestsTo("/tasks/strict-mode/"), coverageAsks + 1);
  executor.runUntilIdle();
  // One post for the first on and one for the off_open.
  EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), 2u);
}

TEST_F(LockInAppCoordinatorReadingsTest, OffReadingsEveryTwoSecondsPersistAtMostEveryFifteen) {
  read(service, State::off);
  const auto afterOpen = defaults->writes[LockInAppCoordinator::trackerKey];
  // Seven steps of 2 s reach 14 s, under the 15 s limit. The eighth reaches 16 s and causes the
  // single further write, while the awake time in memory grows with each reading.
  for (int i = 0; i < 7; ++i) {
    executor.advance(2);
    read(service, State::off);
  }
  EXPECT_EQ(defaults->writes[LockInAppCoordinator::trackerKey], afterOpen) << "14 s";
  executor.advance(2);
  read(service, State::off);
  EXPECT_EQ(defaults->writes[LockInAppCoordinator::trackerKey], afterOpen + 1) << "16 s";
  EXPECT_EQ(episode(service).awakeNs, 16 * s);
}

TEST_F(LockInAppCoordinatorReadingsTest, ANewTokenClosesAndReopensAndAFailedOpenIsRetried) {
  read(service, State::off);
  executor.runUntilIdle();
  answerAll();
  const std::string first = episode(service).episodeId;
  coordinator->adoptCredential("token-b", "device-1");
  executor.runUntilIdle();
  answerAll();

  clocks.advance(2);
  // One write is allowed: the close uses it, and the open in the same reading fails.
  queueWritesLeft = 1;
  read(service, State::off);
  EXPECT_TRUE(logged("blocking_service off_close (episode " + first + ")"));
  EXPECT_TRUE(logged(
      "blocking_service transition not queued (write failed); retrying at the next reading"));
  EXPECT_TRUE(coordinator->tracker().open.empty()) << "the close stands";
  ASSERT_EQ(coordinator->queue().items().size(), 1u);
  EXPECT_EQ(coordinator->queue().items()[0].kind, LockInKind::offClose);

  // A negative number lifts the limit, so this reading can queue the open that failed.
  queueWritesLeft = -1;
  clocks.advance(2);
  read(service, State::off);
  EXPECT_NE(episode(service).episodeId, first);
  EXPECT_EQ(episode(service).account.tokenFingerprint, LockInAccount::fingerprint("token-b"));
}

// Follows one swap from request to release. The on reading at the start matters for the end, since
// an off counts only after the control was seen on in this boot.
TEST_F(LockInAppCoordinatorReadingsTest, TheAppsOwnFilterSwapIsSuppressedUntilAFreshOn) {
  readFilter(State::on);
  coordinator->noteFilterOperationRequested("op-1", LockInExtensionVersion{{2}, {1}});
  coordinator->noteFilterOperationStarted("op-1");
  EXPECT_TRUE(logged(
      "content_filter own swap started (op op-1): its off readings are ours until a fresh on"));
  clocks.advance(1);
  // The off reading falls under the hold, so no episode opens and nothing counts.
  readFilter(State::off);
  EXPECT_TRUE(coordinator->tracker().open.empty());
  EXPECT_FALSE(coordinator->offCountsNow(filter));

  clocks.advance(1);
  coordinator->noteFilterOperationEnded("op-1", false);
  readFilter(State::on);
  EXPECT_TRUE(coordinator->filterOperations().isHolding()) << "no observation time";
  clocks.advance(1);
  // The records bring a snapshot with an observation time 1 s after the operation ended, which
  // lets the hold go.
  readFilter(State::on, std::vector{LockInFilterRecord{true, false, false, "2", "1"}});
  EXPECT_FALSE(coordinator->filterOperations().isHolding());
  EXPECT_TRUE(logged("content_filter read on after our own swap: its off readings count again"));

  clocks.advance(1);
  readFilter(State::off);
  EXPECT_EQ(coordinator->tracker().open.size(), 1u);
  EXPECT_TRUE(coordinator->offCountsNow(filter));
}

TEST_F(LockInAppCoordinatorReadingsTest, AnUnfinishedSwapOfAnEarlierLaunchIsHeldAtTheNextLaunch) {
  coordinator->noteFilterOperationRequested("op-9", std::nullopt);
  // A later process start makes this look like a new launch in the same boot; the request of op-9
  // was stored under the old one.
  processStartNs += 50 * s;
  // The new coordinator is launched from the shared stores while the old one still exists, and
  // then takes its place.
  auto relaunched = launch();
  coordinator = relaunched;
  readFilter(State::off);
  EXPECT_TRUE(logged("content_filter own swap of an earlier launch or boot (op op-9): held until a "
                     "fresh on"));
  EXPECT_TRUE(coordinator->tracker().open.empty());
}

// Each case begins with a service seen on, then off 1 s later, and coverage for the same account.
// The arrange step then changes the situation; in the last case the episode belongs to the old
// boot.
TEST_F(LockInAppCoordinatorReadingsTest, AnOffPeriodCountsOnlyWhileAllConditionsHold) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
    bool counts;
  };
  const Case cases[] = {
      {"everything in place", [] {}, true},
      {"suppressed reading", [this] { read(service, State::off, /*suppressed=*/true); }, false},
      {"sixty seconds awake",
       [this] {
         // Six steps of 10 s reach exactly 60 s, where the period already stops counting.
         for (int i = 0; i < 6; ++i) {
           executor.advance(10);
           read(service, State::off);
         }
       },
       false},
      {"coverage of another account",
       [this] {
         // Token-b is stored now, but its coverage request is left unanswered, so the coverage
         // held is still token-a's.
         coordinator->adoptCredential("token-b", "device-1");
         executor.runUntilIdle();
       },
       false},
      {"strict mode off",
       [this] {
         // After 300 s the reading asks for coverage again, and the answer then has strict mode
         // off.
         executor.advance(300);
         read(service, State::off);
         answerAll(false);
       },
       false},
      {"another boot", [this] { clocks.setBootSessionId("boot-after-restart"); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    read(service, State::on);
    executor.advance(1);
    read(service, State::off);
    executor.runUntilIdle();
    answerAll();
    c.arrange();
    EXPECT_EQ(coordinator->offCountsNow(service), c.counts);
  }
}

TEST_F(LockInAppCoordinatorReadingsTest, NeverSeenOnBeforeTheOffDoesNotCount) {
  // The first reading is already off, so an episode opens without an earlier on.
  read(service, State::off);
  EXPECT_FALSE(coordinator->offCountsNow(service));
  EXPECT_FALSE(coordinator->offCountsNow(filter)) << "never read";
}

TEST_F(LockInAppCoordinatorReadingsTest, GraceAppliesOnlyToAFreshOffOfTheSameAccount) {
  // The awake time is 2.5 + 1.5 = 4 s in the first round and 2.5 + 2.5 = 5 s in the second, on
  // either side of the limit.
  for (const double secondStep : {1.5, 2.5}) {
    restart();
    read(service, State::on);
    executor.advance(1);
    read(service, State::off);
    executor.advance(2.5);
    read(service, State::off);
    executor.advance(secondStep);
    read(service, State::off);
    const bool fourSeconds = secondStep == 1.5;
    EXPECT_EQ(episode(service).awakeNs, fourSeconds ? 4 * s : 5 * s);
    EXPECT_EQ(coordinator->graceApplies(service, std::nullopt),
              fourSeconds ? Grace::applies : Grace::doesNotApply);
  }
  // The last round left an episode too old for grace, so this also shows that another account's
  // fingerprint gives undecided before anything else.
  EXPECT_EQ(coordinator->graceApplies(service, LockInAccount::fingerprint("token-b")),
            Grace::undecided);
  // With no stored token even the original fingerprint can't be matched.
  coordinator->clearCredential("test");
  EXPECT_TRUE(logged("credential cleared: test"));
  EXPECT_EQ(coordinator->graceApplies(service, LockInAccount::fingerprint("token-a")),
            Grace::undecided);
}

// Seventeen seconds pass, but only 7 count: 2 s before the pause, none in the 5 s during it, none
// in the next 5 s because the first reading after waking only sets a new starting sample, then 5 s
// more.
TEST_F(LockInAppCoordinatorReadingsTest, SleepPausesAccrualAndIsLoggedOnce) {
  read(service, State::off);
  executor.advance(2);
  read(service, State::off);
  coordinator->setAwakeAccrualPaused(true);
  coordinator->setAwakeAccrualPaused(true);
  EXPECT_FALSE(episode(service).hasSample());
  executor.advance(5);
  read(service, State::off);
  coordinator->setAwakeAccrualPaused(false);
  executor.advance(5);
  read(service, State::off);
  executor.advance(5);
  read(service, State::off);
  EXPECT_EQ(episode(service).awakeNs, 7 * s) << "2 s before the pause, 5 s after";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "awake accrual paused (sleep)"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "awake accrual resumed (wake)"), 1);
}

} // namespace
} // namespace qm
