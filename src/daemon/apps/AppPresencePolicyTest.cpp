/*
 * Feeds timed sequences of presence readings to the policy and compares the verdict after each
 * one. Most sequences are scenario tables replayed on fake clocks; the last test passes clock
 * values directly to make the awake clock run backwards.
 */
#include "daemon/apps/AppPresencePolicy.h"

#include "platform/fakes/FakeClocks.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm {
namespace {

using Verdict = AppPresencePolicy::Verdict;
constexpr auto present = AppPresence::present;
constexpr auto absent = AppPresence::absent;
constexpr auto failed = AppPresence::observationFailed;
constexpr auto incomplete = AppPresence::incomplete;

// One reading at an awake time, after `sleptBefore` seconds of sleep.
struct Step {
  // Awake seconds since the scenario began, not since the step before.
  double awake;
  AppPresence reading;
  Verdict verdict;
  double sleptBefore = 0;
};

// Steps share one policy and run in order, so each verdict depends on the ones before it.
struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

// The rows sit on the limits: 9.9 s is still within the grace and 10 s is gone, 299 s is tolerated
// and 300 s is not, and a sleep of exactly 1 s does not count as one.
TEST(AppPresencePolicyTest, GraceToleranceAndSleepOnFakeClocks) {
  const std::vector<Scenario> scenarios = {
      {"absent for ten seconds of awake time is gone",
       {{0, absent, Verdict::absentWithinGrace},
        {5, absent, Verdict::absentWithinGrace},
        {9.9, absent, Verdict::absentWithinGrace},
        {10, absent, Verdict::gone}}},
      {"a present reading restarts the absence",
       {{0, absent, Verdict::absentWithinGrace},
        {4, present, Verdict::present},
        {8, absent, Verdict::absentWithinGrace},
        {12, absent, Verdict::absentWithinGrace},
        {18, absent, Verdict::gone}}},
      {"a failed observation pauses without ending the absence",
       {{0, absent, Verdict::absentWithinGrace},
        {5, failed, Verdict::paused},
        {12, absent, Verdict::gone}}},
      {"a sleep longer than a second times the absence anew",
       {{0, absent, Verdict::absentWithinGrace},
        {6, absent, Verdict::absentWithinGrace, 30},
        {15.9, absent, Verdict::absentWithinGrace},
        {16, absent, Verdict::gone}}},
      {"a sleep of at most a second changes nothing",
       {{0, absent, Verdict::absentWithinGrace}, {10, absent, Verdict::gone, 1}}},
      {"the first observation never sees a sleep",
       {{0, absent, Verdict::absentWithinGrace, 3600}, {10, absent, Verdict::gone}}},
      {"an incomplete bundle is tolerated for 300 s, then the grace starts",
       {{0, incomplete, Verdict::paused},
        {299, incomplete, Verdict::paused},
        {300, incomplete, Verdict::absentWithinGrace},
        {310, absent, Verdict::gone}}},
      {"an incomplete run still going at 310 is gone",
       {{0, incomplete, Verdict::paused},
        {300, incomplete, Verdict::absentWithinGrace},
        {310, incomplete, Verdict::gone}}},
      {"any other reading ends an incomplete run",
       {{0, incomplete, Verdict::paused},
        {100, absent, Verdict::absentWithinGrace},
        {150, incomplete, Verdict::paused},
        {449, incomplete, Verdict::paused},
        {450, incomplete, Verdict::absentWithinGrace}}},
  };
  for (const auto &scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    platform::FakeClocks clocks;
    // Times are taken relative to this reading, so the fake clock may start at any value.
    const double start = clocks.uptimeSeconds();
    AppPresencePolicy policy;
    for (const auto &step : scenario.steps) {
      // The sleep comes first, so that it falls between the previous reading and this one.
      clocks.sleep(step.sleptBefore);
      // Moves the clock by what is still missing to reach the step's time: from 6 to 15.9 that is
      // 9.9 s.
      clocks.advance(step.awake - (clocks.uptimeSeconds() - start));
      const AwakeInstant awake{clocks.uptimeSeconds() - start};
      // Left unshifted, unlike the awake time. This adds a constant to the offset between the
      // clocks, and the policy looks only at changes of that offset.
      const ElapsedInstant elapsed = ElapsedInstant::now(clocks);
      EXPECT_EQ(policy.observe(step.reading, awake, elapsed), step.verdict) << "at " << step.awake;
    }
  }
}

TEST(AppPresencePolicyTest, AnAwakeClockThatGoesBackRestartsTheAbsence) {
  AppPresencePolicy policy;
  // Both clocks get equal values, so the offset stays 0 and the sleep rule cannot be what restarts
  // the absence.
  EXPECT_EQ(policy.observe(absent, {100}, {100}), Verdict::absentWithinGrace);
  EXPECT_EQ(policy.observe(absent, {50}, {50}), Verdict::absentWithinGrace);
  EXPECT_EQ(policy.absentSince, AwakeInstant{50});
  // 60 - 50 reaches the 10 s grace. Had the start stayed at 100, the difference would be -40.
  EXPECT_EQ(policy.observe(absent, {60}, {60}), Verdict::gone);
}

} // namespace
} // namespace qm
