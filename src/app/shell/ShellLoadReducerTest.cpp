/*
 * Plays event sequences into the reducer and checks the commands it answers. The table cases start
 * from a copy of a given state and list events with the commands expected, in full and in order.
 * Numbers in the tables follow the generation counter: the launch load takes 1, so the next retry,
 * reload or adopted navigation gets 2. Time appears just as crash uptimes and as seconds inside
 * commands, so no test waits.
 */
#include "app/shell/ShellLoadReducer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace ShellLoadCommands;
using namespace ShellLoadEvents;
using Commands = std::vector<ShellLoadCommand>;
using Placeholder = ShellPlaceholderState;

constexpr std::string_view kUrl = ShellLoadErrors::urlDomain;

DidFail urlFailure(std::int64_t generation, std::int64_t code) {
  return {generation, std::string(kUrl), code};
}

struct Step {
  ShellLoadReducer::Event event;
  Commands commands;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  ShellLoadPhase finalPhase;
};

// Feeds each scenario's events to a fresh reducer and checks every step's
// commands, then the phase it ends in.
void run(const std::vector<Scenario> &scenarios, ShellLoadReducer start = {}) {
  for (const Scenario &scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A fresh copy, so one scenario's generations and attempts don't carry over to the next.
    ShellLoadReducer reducer = start;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Commands commands = reducer.reduce(scenario.steps[i].event);
      // Compares the printed form, which covers order, generations and times and reads well when a
      // check fails. A failed step does not stop the scenario, so look at the first one reported.
      EXPECT_EQ(describe(commands), describe(scenario.steps[i].commands)) << "step " << i;
    }
    EXPECT_EQ(caseName(reducer.phase), caseName(scenario.finalPhase));
  }
}

ShellLoadReducer launched() {
  ShellLoadReducer reducer;
  reducer.reduce(Prepare{});
  reducer.reduce(Release{});
  return reducer; // generation 1 in flight, 20 s
}

// A repeated Release or Prepare meets phase provisional and inFlight 1, so the gate adds no second
// load. A crash before the release takes no generation, which is why the load after it is still
// number 1.
TEST(ShellLoadReducerTest, LaunchGateLoadsOnceOnTheSecondOfPrepareAndRelease) {
  run({
      {"release then prepare",
       {{Release{}, {}}, {Prepare{}, {Load{1, 20}}}, {Release{}, {}}},
       ShellLoadPhase::provisional},
      {"prepare then release, deadline release later",
       {{Prepare{}, {}}, {Release{}, {Load{1, 20}}}, {Release{}, {}}, {Prepare{}, {}}},
       ShellLoadPhase::provisional},
      {"commit and finish",
       {{Prepare{}, {}},
        {Release{}, {Load{1, 20}}},
        {DidCommit{1}, {HidePlaceholder{}}},
        {DidFinish{1}, {CancelRetry{}, HidePlaceholder{}}}},
       ShellLoadPhase::usable},
      {"crash before release waits for the release",
       {{Prepare{}, {}},
        {ContentProcessTerminated{5}, {CancelRetry{}, ShowPlaceholder{Placeholder::loading}}},
        {Release{}, {Load{1, 20}}}},
       ShellLoadPhase::provisional},
      {"user retry and recover before launch do nothing",
       {{UserRetry{}, {}}, {Recover{RecoverSource::authWatchdog}, {}}},
       ShellLoadPhase::blank},
  });
}

// No page was shown before generation 1, so its failure ends in blank with the placeholder up.
// -1009 is retried in the URL-loading domain, and the same code under another domain is not.
TEST(ShellLoadReducerTest, FailuresOfTheFirstLoad) {
  // In the time-out scenario the later cancel finds inFlight empty and answers nothing. In the
  // cancel scenario generation 1 is still in flight, so the same report arms generation 2, whose
  // load gets 30 s as attempt is 1.
  run(
      {
          {"retried network error",
           {{urlFailure(1, -1009), {ShowPlaceholder{Placeholder::retrying}, ScheduleRetry{2, 1}}}},
           ShellLoadPhase::blank},
          {"certificate errors are not retried",
           {{urlFailure(1, -1202), {ShowPlaceholder{Placeholder::unreachable}}}},
           ShellLoadPhase::blank},
          {"secure connection failed is not retried",
           {{urlFailure(1, -1200), {ShowPlaceholder{Placeholder::unreachable}}}},
           ShellLoadPhase::blank},
          {"another domain",
           {{DidFail{1, "WebKitErrorDomain", -1009}, {ShowPlaceholder{Placeholder::unreachable}}}},
           ShellLoadPhase::blank},
          {"synthetic failure",
           {{DidFail{1, "ShellLoadCoordinator", 1}, {ShowPlaceholder{Placeholder::unreachable}}}},
           ShellLoadPhase::blank},
          {"late report of another generation",
           {{DidFinish{3}, {}}, {urlFailure(2, -1009), {}}, {DidCommit{0}, {}}},
           ShellLoadPhase::provisional},
          {"cancel of the first load arms a retry instead of stranding the placeholder",
           {{urlFailure(1, -999), {ShowPlaceholder{Placeholder::retrying}, ScheduleRetry{2, 1}}},
            {RetryFired{2}, {Load{2, 30}}}},
           ShellLoadPhase::provisional},
          {"a load with no answer times out on our own timer",
           {{LoadTimedOut{1},
             {StopLoading{}, ShowPlaceholder{Placeholder::retrying}, ScheduleRetry{2, 1}}},
            {urlFailure(1, -999), {}}},
           ShellLoadPhase::blank},
          {"time-out after the commit changes nothing",
           {{DidCommit{1}, {HidePlaceholder{}}}, {LoadTimedOut{1}, {}}},
           ShellLoadPhase::committed},
          {"failure after the commit shows the placeholder",
           {{DidCommit{1}, {HidePlaceholder{}}},
            {urlFailure(1, -1005), {ShowPlaceholder{Placeholder::retrying}, ScheduleRetry{2, 1}}}},
           ShellLoadPhase::blank},
      },
      launched());
}

TEST(ShellLoadReducerTest, RetryScheduleGrowsAndAFinishResetsIt) {
  ShellLoadReducer reducer = launched();
  // Seven failures against six delays, so the last entry shows the wait staying at 30.
  const std::vector<double> delays = {1, 2, 4, 8, 16, 30, 30};
  // The load after failure n gets the n-th entry: 30 at attempt 1, and 60 from attempt 3 on.
  const std::vector<double> timeouts = {30, 45, 60, 60, 60, 60, 60};
  std::int64_t inFlight = 1;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // Arming takes one generation and the load it starts reuses it, so the number grows by one a
    // round.
    const std::int64_t armed = inFlight + 1;
    EXPECT_EQ(describe(reducer.reduce(urlFailure(inFlight, -1001))),
              describe({ShowPlaceholder{Placeholder::retrying}, ScheduleRetry{armed, delays[i]}}));
    EXPECT_EQ(reducer.attempt, static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(reducer.reduce(RetryFired{armed - 1}).empty()); // disarmed generation
    EXPECT_EQ(describe(reducer.reduce(RetryFired{armed})), describe({Load{armed, timeouts[i]}}));
    // The first firing cleared retryArmed, so a second one for the same timer is refused and can't
    // load twice.
    EXPECT_TRUE(reducer.reduce(RetryFired{armed}).empty()); // while in flight
    inFlight = armed;
  }
  reducer.reduce(DidCommit{inFlight});
  reducer.reduce(DidFinish{inFlight});
  EXPECT_EQ(reducer.attempt, 0);
  EXPECT_FALSE(reducer.retryArmed);
}

TEST(ShellLoadReducerTest, UserRetryRecoverAndForeignNavigations) {
  // A finished page: nothing in flight or armed, and a failed navigation falls back to it.
  ShellLoadReducer usable = launched();
  usable.reduce(DidCommit{1});
  usable.reduce(DidFinish{1});
  ShellLoadReducer unreachable = launched();
  // A domain that is not retried, so phase is blank with no timer armed, and the next load is
  // generation 2.
  unreachable.reduce(DidFail{1, "WebKitErrorDomain", 7});

  run({{"try again while a load is under way does nothing",
        {{UserRetry{}, {}}},
        ShellLoadPhase::provisional},
       {"recover while provisional does nothing",
        {{Recover{RecoverSource::authWatchdog}, {}}},
        ShellLoadPhase::provisional}},
      launched());
  run({{"try again when unreachable",
        {{UserRetry{}, {CancelRetry{}, ShowPlaceholder{Placeholder::loading}, Load{2, 20}}}},
        ShellLoadPhase::provisional},
       {"recover while blank does nothing",
        {{Recover{RecoverSource::authWatchdog}, {}}},
        ShellLoadPhase::blank}},
      unreachable);
  // Failures here show no placeholder and end in usable, because priorPhase holds the page from
  // before. In the double navigation the second one keeps that usable phase instead of the first
  // one's provisional. The timed-out reload answers only the stop.
  run({{"recover reloads a usable page",
        {{Recover{RecoverSource::authWatchdog}, {CancelRetry{}, ReloadFromOrigin{2}}},
         {DidFail{2, "ShellLoadCoordinator", 1}, {}}},
        ShellLoadPhase::usable},
       {"try again on a shown page reloads; a timed-out reload keeps the page",
        {{UserRetry{}, {CancelRetry{}, ReloadFromOrigin{2}}}, {LoadTimedOut{2}, {StopLoading{}}}},
        ShellLoadPhase::usable},
       {"a cancelled reload keeps the page",
        {{UserRetry{}, {CancelRetry{}, ReloadFromOrigin{2}}}, {urlFailure(2, -999), {}}},
        ShellLoadPhase::usable},
       {"the page navigates itself and fails: the old page stays",
        {{ForeignNavigationStarted{}, {CancelRetry{}, Adopt{2}}},
         {ForeignNavigationStarted{}, {CancelRetry{}, Adopt{3}}},
         {urlFailure(3, -1009), {}}},
        ShellLoadPhase::usable},
       {"the page navigates itself and finishes",
        {{ForeignNavigationStarted{}, {CancelRetry{}, Adopt{2}}},
         {DidCommit{2}, {HidePlaceholder{}}},
         {DidFinish{2}, {CancelRetry{}, HidePlaceholder{}}}},
        ShellLoadPhase::usable}},
      usable);
}

TEST(ShellLoadReducerTest, ContentProcessCrashesLoadAtOnceUnlessRepeated) {
  ShellLoadReducer usable = launched();
  usable.reduce(DidCommit{1});
  usable.reduce(DidFinish{1});
  const Commands crashed = {CancelRetry{}, ShowPlaceholder{Placeholder::loading}};
  // Each crash answers the two common commands first; this appends what follows them.
  auto with = [&](Commands more) {
    Commands all = crashed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // 109 - 100 = 9 is under the 10 s window and waits; 110 - 100 = 10 is not and loads at once. The
  // repeated crash arms generation 3, since the first crash's load took 2, and attempt goes from 0
  // to 1, hence 1 s.
  run({{"two crashes 9 s apart",
        {{ContentProcessTerminated{100}, with({Load{2, 20}})},
         {ContentProcessTerminated{109},
          with({ShowPlaceholder{Placeholder::retrying}, ScheduleRetry{3, 1}})}},
        ShellLoadPhase::blank},
       {"two crashes 10 s apart",
        {{ContentProcessTerminated{100}, with({Load{2, 20}})},
         {ContentProcessTerminated{110}, with({Load{3, 20}})}},
        ShellLoadPhase::provisional},
       {"reports of the crashed navigation are ignored",
        {{ContentProcessTerminated{100}, with({Load{2, 20}})}, {DidFinish{1}, {}}},
        ShellLoadPhase::provisional}},
      usable);
}

TEST(ShellLoadReducerTest, DescribesCommandsForTheLog) {
  EXPECT_EQ(describe({Load{1, 20}, ScheduleRetry{2, 0.5}, ShowPlaceholder{Placeholder::retrying},
                      HidePlaceholder{}, StopLoading{}}),
            "[load(1, 20s), scheduleRetry(2, 0.5s), showPlaceholder(retrying), hidePlaceholder, "
            "stopLoading]");
  EXPECT_EQ(placeholderText(Placeholder::unreachable), "Corvanta can't be reached right now.");
  EXPECT_FALSE(placeholderShowsTryAgain(Placeholder::loading));
  // Retrying offers the button as well, so the user need not sit out the wait.
  EXPECT_TRUE(placeholderShowsTryAgain(Placeholder::retrying));
}

} // namespace
} // namespace qm
