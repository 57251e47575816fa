/*
 * Checks the activation and removal decisions by feeding events to reduce, then drives a real
 * FilterManager against a fake administrator runner. The reducer tests need no queues: they pass
 * the state from one step into the next and compare the resulting decision fields, log text
 * included. The manager test keeps helper work in a manual executor and main-thread work in a
 * vector, so what is queued there waits for drain and the order of callbacks can be compared
 * exactly.
 */
#include "app/health/FilterManager.h"

#include "base/dispatch/ManualExecutor.h"
#include "platform/fakes/FakeAdminRunner.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace R = FilterManagerReducer;
using platform::AdminRunOutcome;
using Kind = FilterActivationLifecycleEvent::Kind;
using Outcome = FilterActivationOutcome;

// Expected back as the target of requested events; started and ended events carry no target.
const ExtensionVersionOrder::Version kBundled{"1.1.0", "110"};

R::Activate userActivation(const std::string &id) {
  return {FilterActivationOrigin::user, id, kBundled};
}

// Each row takes one activation from a default state to its helper's end, then runs a second one
// on top. The launch outcome comes from the first run alone: in the failed row it stays failed
// although op-2 succeeds.
TEST(FilterManagerReducerTest, ActivationsRunTheHelperAndSettleTheLaunchOnce) {
  // A started event is expected in the enabled row only. The dismissed row expects the fixed
  // cancellation text in the completion and in both log lines.
  const struct {
    const char *name;
    AdminRunOutcome ran;
    Outcome completion;
    LaunchActivationOutcome launch;
    std::vector<FilterActivationLifecycleEvent> lifecycle;
    std::vector<std::string> log;
  } cases[] = {
      {"enabled",
       AdminRunOutcome::succeeded(),
       {Outcome::Kind::finished, {}},
       {LaunchActivationOutcome::Kind::completed, false},
       {{Kind::started, "op-1", {}, false}, {Kind::ended, "op-1", {}, false}},
       {"[FilterManager] activation result: 0",
        "[FilterManager] launch activation settled: finished (0), replaced=false",
        "[FilterManager] filter enabled"}},
      {"failed",
       AdminRunOutcome::failed("unit refused"),
       {Outcome::Kind::failed, "unit refused"},
       {LaunchActivationOutcome::Kind::failed, false},
       {{Kind::ended, "op-1", {}, false}},
       {"[FilterManager] activation failed: unit refused",
        "[FilterManager] launch activation settled: failed (unit refused), replaced=false"}},
      {"dismissed",
       AdminRunOutcome::cancelled(),
       {Outcome::Kind::failed, R::kCancelledError},
       {LaunchActivationOutcome::Kind::failed, false},
       {{Kind::ended, "op-1", {}, false}},
       {std::string("[FilterManager] activation failed: ") + R::kCancelledError,
        std::string("[FilterManager] launch activation settled: failed (") + R::kCancelledError +
            "), replaced=false"}},
  };
  for (const auto &c : cases) {
    auto submitted = R::reduce({}, userActivation("op-1"));
    EXPECT_TRUE(submitted.decision.runActivateHelper) << c.name;
    EXPECT_TRUE(submitted.decision.keepNewCompletion) << c.name;
    EXPECT_EQ(submitted.decision.lifecycle, (std::vector<FilterActivationLifecycleEvent>{
                                                {Kind::requested, "op-1", kBundled, false}}))
        << c.name;
    EXPECT_EQ(
        submitted.decision.logLines,
        std::vector<std::string>{"[FilterManager] activation request submitted (origin: user)"})
        << c.name;
    EXPECT_TRUE(submitted.state.activationSubmittedThisLaunch) << c.name;

    // The id has to match the submitted one, or the step would count as superseded and change
    // nothing but the log. 42.5 stands for the app clock and is expected back in
    // activationEndedAt.
    auto ended = R::reduce(submitted.state, R::ActivationRan{"op-1", c.ran, 42.5});
    EXPECT_EQ(ended.decision.completeWaiting, c.completion) << c.name;
    EXPECT_EQ(ended.decision.launchSettled, c.launch) << c.name;
    EXPECT_EQ(ended.decision.lifecycle, c.lifecycle) << c.name;
    EXPECT_EQ(ended.decision.logLines, c.log) << c.name;
    EXPECT_FALSE(ended.state.current) << c.name;
    EXPECT_EQ(ended.state.activationEndedAt, 42.5) << c.name;

    // A later activation's end leaves the settled launch outcome as it was.
    auto again = R::reduce(ended.state, userActivation("op-2"));
    // op-2 succeeds in every row, so after a failed or dismissed op-1 a second settling would show
    // up as a completed outcome.
    auto later = R::reduce(again.state, R::ActivationRan{"op-2", AdminRunOutcome::succeeded(), 50});
    EXPECT_FALSE(later.decision.launchSettled) << c.name;
    EXPECT_EQ(later.state.launchOutcome, c.launch) << c.name;
  }
}

TEST(FilterManagerReducerTest, ANewActivationFailsTheWaitingOneAndEndsItsOperationFirst) {
  // Neither helper run has ended when op-2 arrives, so op-1 is still current and its completion
  // still waiting.
  auto first = R::reduce({}, userActivation("op-1"));
  auto second = R::reduce(first.state, userActivation("op-2"));
  EXPECT_EQ(second.decision.completeWaiting, (Outcome{Outcome::Kind::failed, R::kSupersededError}));
  EXPECT_EQ(second.decision.lifecycle,
            (std::vector<FilterActivationLifecycleEvent>{
                {Kind::ended, "op-1", {}, false}, {Kind::requested, "op-2", kBundled, false}}));
  // The superseded run's end changes nothing but the log.
  auto stale = R::reduce(second.state, R::ActivationRan{"op-1", AdminRunOutcome::succeeded(), 9});
  // Comparing the whole state also shows that op-2 stays current and that the stale run's time, 9,
  // is not stored in activationEndedAt.
  EXPECT_EQ(stale.state, second.state);
  EXPECT_EQ(stale.decision.logLines,
            std::vector<std::string>{"[FilterManager] activation result: 0"});
  // The first caller was answered in the step before, and the second has to wait for the end of
  // op-2.
  EXPECT_FALSE(stale.decision.completeWaiting);
}

TEST(FilterManagerReducerTest, TheLaunchNeverPromptsAndSettlesAsSkipped) {
  auto launch = R::reduce({}, R::Activate{FilterActivationOrigin::launchUpgrade, "op-1", kBundled});
  // Without a helper run there is no prompt, and without a current activation a later
  // ActivationRan would find nothing to end.
  EXPECT_FALSE(launch.decision.runActivateHelper);
  EXPECT_FALSE(launch.state.activationSubmittedThisLaunch);
  EXPECT_FALSE(launch.state.current);
  EXPECT_EQ(launch.decision.completeNew, (Outcome{Outcome::Kind::failed, R::kLaunchSkippedError}));
  EXPECT_EQ(launch.decision.launchSettled,
            (LaunchActivationOutcome{LaunchActivationOutcome::Kind::skipped, false}));
  EXPECT_EQ(launch.decision.logLines,
            std::vector<std::string>{std::string("[FilterManager] launch activation settled: ") +
                                     R::kLaunchSkippedDetail + ", replaced=false"});

  // The skip has already settled the launch, so this second outcome is dropped without even a log
  // line.
  auto settledTwice = R::reduce(launch.state, R::SettleLaunch{{}, "again"});
  EXPECT_FALSE(settledTwice.decision.launchSettled);
  EXPECT_TRUE(settledTwice.decision.logLines.empty());
}

TEST(FilterManagerReducerTest, RemovalSucceedsOnlyWhenTheHelperConfirmsIt) {
  const struct {
    AdminRunOutcome ran;
    bool removed;
    std::string log;
  } cases[] = {
      {AdminRunOutcome::succeeded(), true, "[FilterManager] remove: deactivation result 0"},
      {AdminRunOutcome::failed("still known"), false,
       "[FilterManager] remove: deactivation failed: still known"},
      {AdminRunOutcome::cancelled(), false,
       std::string("[FilterManager] remove: deactivation failed: ") + R::kCancelledError},
  };
  for (const auto &c : cases) {
    auto asked = R::reduce({}, R::Remove{});
    EXPECT_TRUE(asked.decision.runRemoveHelper);
    // Branches off to check the repeated request; the helper's end below is applied to
    // asked.state, which equals the state a refused removal returns.
    auto twice = R::reduce(asked.state, R::Remove{});
    EXPECT_FALSE(twice.decision.runRemoveHelper);
    EXPECT_EQ(twice.decision.refuseRemoval, false);
    auto ran = R::reduce(asked.state, R::RemovalRan{c.ran});
    EXPECT_EQ(ran.decision.completeRemoval, c.removed);
    EXPECT_EQ(ran.decision.logLines, std::vector<std::string>{c.log});
    EXPECT_FALSE(ran.state.removalRunning);
  }
}

TEST(FilterManagerTest, DrivesTheHelperOffTheMainThreadAndCallsEachCompletionOnce) {
  dispatch::ManualExecutor executor;
  platform::FakeAdminRunner admin;
  std::vector<std::function<void()>> mainThread;
  std::vector<std::string> log;
  // Ids are handed out in request order, op-1 and then op-2, which makes the callback list below
  // predictable.
  int ids = 0;
  auto manager = FilterManager::create(
      {admin, executor.makeSerialQueue("com.corvanta.sysext-submit"),
       [&](std::function<void()> work) { mainThread.push_back(std::move(work)); },
       [] { return 7.0; }, [&] { return "op-" + std::to_string(++ids); }, kBundled,
       [&](std::string_view line) { log.emplace_back(line); }});
  // Makes one pass: queued helper work first, then the main-thread work gathered so far. Anything
  // an item queues for the main thread waits for the next drain.
  auto drain = [&] {
    executor.runUntilIdle();
    // Taken out before the loop because an item may push to mainThread, and growing the vector
    // being walked would invalidate the iteration. The clear gives the moved-from vector a known,
    // empty state.
    auto work = std::move(mainThread);
    mainThread.clear();
    for (auto &item : work) {
      item();
    }
  };
  std::vector<std::string> heard;
  // Registered before any outcome exists, so it is called when the launch settles rather than at
  // once.
  manager->whenLaunchSettled([&](const LaunchActivationOutcome &) { heard.push_back("launch"); });
  manager->onActivationLifecycle = [&](const FilterActivationLifecycleEvent &event) {
    heard.push_back(event.operationId + (event.kind == Kind::requested ? " requested"
                                         : event.kind == Kind::started ? " started"
                                                                       : " ended"));
  };
  manager->activate(FilterActivationOrigin::user, [&](const Outcome &outcome) {
    heard.push_back(outcome.kind == Outcome::Kind::finished ? "first finished" : "first failed");
  });
  // Requested before the first drain, while op-1 still awaits its result, so it supersedes op-1.
  manager->activate(FilterActivationOrigin::user, [&](const Outcome &outcome) {
    heard.push_back(outcome.kind == Outcome::Kind::finished ? "second finished" : "second failed");
  });
  drain();
  // op-1's helper run also ends in this drain but adds nothing to the list, since its id is no
  // longer current; the launch is therefore settled by op-2. Within a step the lifecycle events
  // come first, then the completion, then the launch observers: op-2 ended, second finished,
  // launch.
  EXPECT_EQ(heard, (std::vector<std::string>{"op-1 requested", "op-1 ended", "op-2 requested",
                                             "first failed", "op-2 started", "op-2 ended",
                                             "second finished", "launch"}));
  // Two calls, because superseding op-1 does not withdraw its helper run.
  ASSERT_EQ(admin.calls().size(), 2u);
  EXPECT_EQ(admin.calls()[1].verb, platform::AdminVerb::activateFilter);
  EXPECT_EQ(admin.calls()[1].timeoutSeconds, FilterManager::kRunDeadlineSeconds);

  // Set after the activations are done, so it affects the removal alone; the failure reaches the
  // remove caller as a plain false.
  admin.answer = [](platform::AdminVerb) { return AdminRunOutcome::failed("still known"); };
  std::vector<bool> removals;
  manager->remove([&](bool removed) { removals.push_back(removed); });
  drain();
  EXPECT_EQ(removals, std::vector<bool>{false});
  EXPECT_EQ(admin.calls().back().verb, platform::AdminVerb::removeFilter);
}

} // namespace
} // namespace qm
