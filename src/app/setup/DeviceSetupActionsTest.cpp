/*
 * Feeds a coordinator with launch checks, poll results and filter readings, and checks what
 * reaches its observers, its log, the stored defaults and the lock-in streak. The fixture supplies
 * the clock, the queues and the answers of the system services. Work handed to a queue shows its
 * result after the executor has run, so several tests check a value both before and after
 * runUntilIdle. Table-driven tests call build() to start a case with a new coordinator, but
 * fixture counters such as backgroundReads carry on across it.
 */
#include "app/setup/DeviceSetupActions.h"
#include "app/setup/DeviceSetupTestFixture.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::DeviceSetupFixture;
using Decision = DeviceSetupActionGate::Decision;
using Action = DeviceSetupAction;
constexpr auto service = OffNoticeComponent::blockingService;
constexpr auto filter = OffNoticeComponent::contentFilter;

using Coordinator = DeviceSetupFixture;

// An input that repeats the stored value must stay silent: no observer call and no log line.
TEST_F(Coordinator, UpgradeHeldAndOnboardingNotifyOnlyWhenTheyChange) {
  // The hold starts out false, so this call changes nothing.
  actions->setUpgradeHeld(false);
  EXPECT_EQ(observerCalls, 0);
  actions->setUpgradeHeld(true);
  EXPECT_EQ(observerCalls, 1);
  // A held upgrade is the app's own work, so the streak is told at once to suppress the service's
  // reading.
  EXPECT_TRUE(lockIn->last[LockInControl::blockingService].suppressed);

  // The expected line doubles as the expected change: a step with a line must notify once, a step
  // without one not at all. The first step sets the unknown state the coordinator already has, and
  // the last shows that going back to unknown counts as a change.
  const struct {
    std::optional<bool> value;
    std::optional<std::string> line;
  } steps[] = {
      {std::nullopt, std::nullopt}, {false, "[DeviceSetup] onboarding state: inactive"},
      {false, std::nullopt},        {true, "[DeviceSetup] onboarding state: active"},
      {true, std::nullopt},         {std::nullopt, "[DeviceSetup] onboarding state: unknown"},
  };
  for (const auto &step : steps) {
    // Cleared for each step, so a line left by an earlier one cannot pass for this step's.
    lines.clear();
    const int before = observerCalls;
    actions->setOnboardingActive(step.value);
    EXPECT_EQ(observerCalls - before, step.line ? 1 : 0);
    EXPECT_EQ(lines.empty() ? std::nullopt : std::optional(lines.back()), step.line);
  }
}

// Keeps the completion callbacks instead of running them, so a test decides when an operation ends
// and with what result. The handlers capture this object by pointer, so it has to outlive any
// action performed through them.
struct HandlerCalls {
  std::vector<std::function<void(bool)>> installs;
  std::vector<std::function<void(const FilterActivationOutcome &)>> activations;
  int settingsOpened = 0;

  DeviceSetupActions::Handlers handlers() {
    return {[this](auto done) { installs.push_back(std::move(done)); },
            [this](auto done) { activations.push_back(std::move(done)); },
            [this] { ++settingsOpened; }};
  }
};

// Walks one install through its three holds: refused while in flight, refused shortly after a
// success, and allowed at once after a failure.
TEST_F(Coordinator, AnInstallIsHeldWhileInFlightAndBrieflyAfterASuccess) {
  HandlerCalls calls;
  actions->setHandlers(calls.handlers());
  std::vector<Action> taps;
  actions->onSetupTap = [&taps](Action action) { taps.push_back(action); };
  actions->recordLaunchCheck(DaemonHealth::LaunchCheck::notInstalled);

  EXPECT_EQ(actions->perform(Action::installDaemon), Decision::perform);
  EXPECT_TRUE(actions->daemon().installInFlight);
  EXPECT_EQ(actions->perform(Action::installDaemon), Decision::ignoredInFlight);
  EXPECT_EQ(lines.back(), "[DeviceSetup] setup_install_daemon ignored: ignoredInFlight");
  ASSERT_EQ(calls.installs.size(), 1u);

  // Opening the filter settings is never held back by an install.
  awaitingApproval = true;
  EXPECT_EQ(actions->perform(Action::openFilterSettings), Decision::perform);
  EXPECT_EQ(calls.settingsOpened, 1);
  awaitingApproval = false;

  // Success ends the in-flight state but starts the short hold.
  calls.installs[0](true);
  EXPECT_FALSE(actions->daemon().installInFlight);
  // The hold is bracketed from both sides: 1.9 s after the success a tap is still a duplicate, and
  // at 1.9 + 0.2 = 2.1 s it goes through.
  executor.advance(1.9);
  EXPECT_EQ(actions->perform(Action::installDaemon), Decision::ignoredDuplicate);
  executor.advance(0.2);
  EXPECT_EQ(actions->perform(Action::installDaemon), Decision::perform);
  // No time passes between this failure and the next tap, so a failed install must leave no hold
  // behind.
  calls.installs[1](false);
  EXPECT_EQ(actions->perform(Action::installDaemon), Decision::perform);
  // Six taps were made but four are reported: the in-flight and the duplicate one never reach
  // onSetupTap.
  EXPECT_EQ(taps, (std::vector<Action>{Action::installDaemon, Action::openFilterSettings,
                                       Action::installDaemon, Action::installDaemon}));
}

// With no handler there is nobody to report completion, so an in-flight mark would block the
// action for good. The gate must therefore equal a newly made one, and a second tap must pass
// without any wait.
TEST_F(Coordinator, WithoutHandlersAnAllowedActionLeavesNothingInFlight) {
  actions->recordLaunchCheck(DaemonHealth::LaunchCheck::notInstalled);
  EXPECT_EQ(actions->perform(Action::installDaemon), Decision::perform);
  EXPECT_EQ(actions->gate(), DeviceSetupActionGate{});
  EXPECT_FALSE(actions->daemon().installInFlight);
  EXPECT_EQ(actions->perform(Action::installDaemon), Decision::perform);
}

// Only an activation that finished holds back a repeat; a failure or a pending approval leaves the
// user free to try again immediately.
TEST_F(Coordinator, AFailedOrUnapprovedActivationCanBeRepeatedAtOnce) {
  HandlerCalls calls;
  actions->setHandlers(calls.handlers());
  filterReads(false);
  using Outcome = FilterActivationOutcome;
  const struct {
    Outcome outcome;
    Decision repeat;
  } cases[] = {
      {{Outcome::Kind::finished, {}}, Decision::ignoredDuplicate},
      {{Outcome::Kind::failed, "no"}, Decision::perform},
      {{Outcome::Kind::needsApproval, {}}, Decision::perform},
  };
  for (const auto &c : cases) {
    // Moves past the hold left by the finished case, so that the next case's first tap is allowed.
    executor.advance(3);
    filterReads(false);
    ASSERT_EQ(actions->perform(Action::activateFilter), Decision::perform);
    calls.activations.back()(c.outcome);
    EXPECT_EQ(actions->perform(Action::activateFilter), c.repeat);
    // An allowed repeat has started another activation. Completing it here keeps the next case
    // from being refused as in flight; an ignored repeat has nothing to complete.
    if (c.repeat == Decision::perform) {
      calls.activations.back()(c.outcome);
    }
  }
}

// Covers when the background item is read and what a read without an answer may claim.
TEST_F(Coordinator, OneBackgroundReadAtATimeAndAFailedReadIsNoReading) {
  actions->recordPollFailure(DaemonError::connectionFailed(), now);
  // This second failure arrives while the first one's read is still waiting, so it must not queue
  // another; the count below stays at 1.
  actions->recordPollFailure(DaemonError::connectionFailed(), now + 0.5);
  EXPECT_TRUE(actions->backgroundItemReadInFlight());
  executor.runUntilIdle();
  EXPECT_EQ(backgroundReads, 1);
  EXPECT_EQ(actions->daemon().state(now).kind, DaemonHealth::State::Kind::turnedOffInSettings);

  // A service manager that cannot be read says nothing: the daemon is merely
  // not running, and no off reading reaches the streak.
  defaults->values.clear();
  build();
  backgroundAnswer = std::nullopt;
  daemonRefuses();
  // One read from the first coordinator plus one from this one, as the counter is not reset by
  // build().
  EXPECT_EQ(backgroundReads, 2);
  EXPECT_FALSE(actions->backgroundItemReadInFlight());
  EXPECT_EQ(actions->daemon().state(now).kind, DaemonHealth::State::Kind::notRunning);
  EXPECT_EQ(lockIn->last[LockInControl::blockingService].state, LockInReadingState::unknown);
  EXPECT_EQ(stored(service), std::nullopt);

  // A missing program or a bad reply reads nothing at all.
  build();
  programExists = false;
  daemonRefuses();
  actions->recordPollFailure(DaemonError::invalidResponse(), now + 1);
  executor.runUntilIdle();
  // Still 2: neither the refusal with the program missing nor the invalid reply started a read.
  EXPECT_EQ(backgroundReads, 2);
}

// Off breaks the streak's run of on readings, so it is reserved for a confirmed switch-off, and
// each less certain state has to arrive as unknown.
TEST_F(Coordinator, TheServiceReadsOffForTheStreakOnlyWhenSwitchedOff) {
  const struct {
    const char *name;
    std::function<void(DeviceSetupFixture &)> setup;
    LockInReadingState reading;
  } cases[] = {
      {"running", [](auto &f) { f.daemonRuns(); }, LockInReadingState::on},
      {"switched off", [](auto &f) { f.daemonRefuses(); }, LockInReadingState::off},
      {"not running",
       [](auto &f) {
         // Differs from the switched-off case in this answer alone: the same refusal reads as
         // unknown once the service manager says no approval is awaited.
         f.backgroundAnswer = false;
         f.daemonRefuses();
       },
       LockInReadingState::unknown},
      {"not installed",
       [](auto &f) { f.actions->recordLaunchCheck(DaemonHealth::LaunchCheck::notInstalled); },
       LockInReadingState::unknown},
      {"unreachable",
       [](auto &f) { f.actions->recordPollFailure(DaemonError::invalidResponse(), f.now); },
       LockInReadingState::unknown},
  };
  for (const auto &c : cases) {
    build();
    c.setup(*this);
    EXPECT_EQ(lockIn->last[LockInControl::blockingService].state, c.reading) << c.name;
  }
}

// The streak needs the moment the service was first seen off, not the moment the slower background
// read confirmed it.
TEST_F(Coordinator, OffSinceIsTheEarlierOfTheReadAndTheFailedRequest) {
  // Copied because the fixture's clock moves on below.
  const double failedAt = now;
  actions->recordPollFailure(DaemonError::connectionFailed(), failedAt);
  executor.advance(3);
  executor.runUntilIdle();
  const auto &reading = lockIn->last[LockInControl::blockingService];
  EXPECT_EQ(reading.state, LockInReadingState::off);
  // The failure at t is confirmed after the clock has reached t + 3, yet the reported instant is
  // t, in nanoseconds.
  EXPECT_EQ(reading.observedAtNs, static_cast<std::uint64_t>(failedAt * 1e9));

  // A later failure keeps the earlier start of the background read.
  actions->recordPollFailure(DaemonError::connectionFailed(), now + 1);
  EXPECT_EQ(lockIn->last[LockInControl::blockingService].observedAtNs,
            static_cast<std::uint64_t>(failedAt * 1e9));
}

// Checks both ends of the suppression: an activation under way, then the settling time after it
// ended.
TEST_F(Coordinator, TheFiltersReadingIsSuppressedDuringAndShortlyAfterAnActivation) {
  daemonRuns();
  filterReads(false);
  EXPECT_EQ(lockIn->last[LockInControl::contentFilter].state, LockInReadingState::off);
  EXPECT_FALSE(lockIn->last[LockInControl::contentFilter].suppressed);
  EXPECT_TRUE(lockIn->last[LockInControl::contentFilter].withSnapshot);

  manager.current = FilterManagerReducer::Activation{"op-1", FilterActivationOrigin::user};
  filterReads(false);
  EXPECT_TRUE(lockIn->last[LockInControl::contentFilter].suppressed);
  manager.current.reset();
  manager.activationEndedAt = now;
  // kActivationSettleSeconds is 30, so 29 s after the end is still suppressed, and the further
  // second below lands exactly on 30, where suppression has stopped.
  executor.advance(29);
  // Advancing the clock gives the streak nothing by itself; a new input is needed to make the
  // coordinator evaluate and record again.
  daemonRuns();
  EXPECT_TRUE(lockIn->last[LockInControl::contentFilter].suppressed);
  executor.advance(1);
  daemonRuns();
  EXPECT_FALSE(lockIn->last[LockInControl::contentFilter].suppressed);
}

// Removal needs two things together, no service and a filter that is present, so each case but the
// third breaks a condition.
TEST_F(Coordinator, TheFilterIsRemovableOnlyWithoutTheServiceAndWithAFilterPresent) {
  const struct {
    const char *name;
    std::function<void(DeviceSetupFixture &)> setup;
    bool removable;
  } cases[] = {
      {"service installed and filter on",
       [](auto &f) {
         f.daemonRuns();
         f.filterReads(true);
       },
       false},
      {"no service, no filter",
       [](auto &f) {
         f.actions->recordLaunchCheck(DaemonHealth::LaunchCheck::notInstalled);
         // An empty list is a real answer, that no copy of the extension exists, and not a failed
         // read.
         f.records = FilterPropertiesReader::Records{};
         f.actions->recordFilterConfig(false, false, f.now);
         f.executor.runUntilIdle();
       },
       false},
      {"no service, filter on",
       [](auto &f) {
         f.actions->recordLaunchCheck(DaemonHealth::LaunchCheck::notInstalled);
         f.filterReads(true);
       },
       true},
      {"no service, filter installing",
       [](auto &f) {
         f.actions->recordLaunchCheck(DaemonHealth::LaunchCheck::notInstalled);
         f.filterReads(true);
         HandlerCalls calls;
         f.actions->setHandlers(calls.handlers());
         // Same starting point as the removable case, but the handler only stores the callback, so
         // the install stays in flight and that alone rules out removal.
         f.actions->perform(Action::installDaemon);
       },
       false},
  };
  for (const auto &c : cases) {
    build();
    c.setup(*this);
    EXPECT_EQ(actions->filterRemovable(), c.removable) << c.name;
  }
}

// A version that cannot be parsed costs the request its target, not its delivery: "1.2" arrives
// with one, while "1.x" is still forwarded as a bare request.
TEST_F(Coordinator, ActivationLifecycleReachesTheStreakWithAParsedTarget) {
  actions->forwardActivationLifecycle(
      {FilterActivationLifecycleEvent::Kind::requested, "a", {{"1.2", "7"}}, false});
  actions->forwardActivationLifecycle(
      {FilterActivationLifecycleEvent::Kind::requested, "b", {{"1.x", "7"}}, false});
  actions->forwardActivationLifecycle(
      {FilterActivationLifecycleEvent::Kind::started, "a", {}, false});
  actions->forwardActivationLifecycle({FilterActivationLifecycleEvent::Kind::ended, "a", {}, true});
  EXPECT_EQ(lockIn->operations, (std::vector<std::string>{"requested a with target", "requested b",
                                                          "started a", "ended a at reboot"}));
}

// Authorization is looked up when coverage begins and the answer is then kept, so a later change
// in the settings goes unseen until coverage starts anew.
TEST_F(Coordinator, CoverageBeginningReadsWhetherNoticesCanBeDelivered) {
  client->status = platform::NotificationAuthorizationStatus::denied;
  lockIn->counts[LockInControl::contentFilter] = true;
  daemonRuns();
  // The lookup is queued, so the old value stands until the executor runs.
  EXPECT_FALSE(actions->noticeUndeliverable());
  executor.runUntilIdle();
  EXPECT_TRUE(actions->noticeUndeliverable());
  EXPECT_EQ(actions->lockInCoveredComponents(), std::vector<OffNoticeComponent>{filter});

  // Only the start of coverage reads it again.
  client->status = platform::NotificationAuthorizationStatus::authorized;
  daemonRuns();
  executor.runUntilIdle();
  EXPECT_TRUE(actions->noticeUndeliverable());
  lockIn->counts.clear();
  // This reading is taken with nothing covered, which lets the coordinator see coverage end; the
  // next one then counts as a new beginning and picks up the authorized status.
  daemonRuns();
  lockIn->counts[LockInControl::blockingService] = true;
  daemonRuns();
  executor.runUntilIdle();
  EXPECT_FALSE(actions->noticeUndeliverable());
}

// Separates an answer from the lack of one: a list of copies, even an empty one, records enabled
// or disabled, whereas no answer or an error records a failure and the state becomes cantCheck.
TEST_F(Coordinator, ThePollsConfigurationReadGoesThroughThePropertiesReader) {
  using Record = FilterHealth::ExtensionRecord;
  using State = FilterHealth::FilterState;
  struct Case {
    const char *name;
    FilterPropertiesReader::Answer answer;
    std::optional<bool> enabled; // none: recorded as a failed reading
    State state;
  };
  const Case cases[] = {
      {"a running copy", std::vector<Record>{{true, false, false, "1.0", "1"}}, true, State::on},
      {"a copy switched off", std::vector<Record>{{false, false, false, "1.0", "1"}}, false,
       State::off},
      {"no copy", std::vector<Record>{}, false, State::off},
      {"no answer", FilterPropertiesReader::NoAnswer{}, std::nullopt, State::cantCheck},
      {"the system's error", FilterPropertiesReader::Failure{"timed out"}, std::nullopt,
       State::cantCheck},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    build();
    records = c.answer;
    // Noted before the request, since the stored reading must carry the time the reading began.
    const double startedAt = now;
    int recorded = 0;
    actions->readFilterConfiguration([&] { ++recorded; });
    EXPECT_EQ(recorded, 0) << "the reading is made off the main queue";
    executor.runUntilIdle();
    EXPECT_EQ(recorded, 1);
    const auto &config = actions->storedFilter().config;
    ASSERT_TRUE(config.has_value());
    if (c.enabled) {
      const auto *reading = std::get_if<FilterHealth::ConfigEnabled>(&*config);
      ASSERT_NE(reading, nullptr);
      EXPECT_EQ(reading->enabled, *c.enabled);
      EXPECT_EQ(reading->at, startedAt);
    } else {
      EXPECT_TRUE(std::holds_alternative<FilterHealth::ConfigFailed>(*config));
    }
    // The properties come with it, so the filter's state is known at once.
    EXPECT_EQ(actions->storedFilter().state(now), c.state);
  }
}

// The callback belongs to a poll whose coordinator is gone, so it must not run at all, not even to
// report failure.
TEST_F(Coordinator, AConfigurationReadingArrivingAfterTheCoordinatorIsDropped) {
  records = std::vector<FilterHealth::ExtensionRecord>{};
  int recorded = 0;
  actions->readFilterConfiguration([&] { ++recorded; });
  // Dropped while the read is still queued; after runUntilIdle there would be nothing left in
  // flight to test.
  actions.reset();
  executor.runUntilIdle();
  EXPECT_EQ(recorded, 0);
}

// Covers both directions of the exchange: the order of outgoing reports and the logging of the
// daemon's answers.
TEST_F(Coordinator, TheReportAndItsAnswerGoThroughTheSequence) {
  daemonRuns();
  filterReads(true);
  const json::Json report = actions->makeFilterHealthReport();
  EXPECT_EQ(report["state"], "on");
  EXPECT_EQ(report["schema"], 1);
  const json::Json next = actions->makeFilterHealthReport();
  // No time is advanced between the two reports, so the stamp has to rise by the sequence's own
  // doing and not merely follow the clock.
  EXPECT_GT(next["sent_at_ns"].get<std::uint64_t>(), report["sent_at_ns"].get<std::uint64_t>());
  lines.clear();
  actions->handleFilterHealthResult("rejected: state");
  actions->handleFilterHealthResult("rejected: state");
  // The same answer twice gives one line, so a daemon repeating its rejection at each poll does
  // not fill the log.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[DeviceSetup] daemon answered the filter report: rejected: state"});
}

} // namespace
} // namespace qm
