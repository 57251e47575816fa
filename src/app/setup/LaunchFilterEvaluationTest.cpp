/*
 * Checks evaluate() through a harness whose callbacks read its fields and record what the
 * evaluation does. The first test gives each kind of reading to a new evaluation; the second takes
 * one evaluation through a launch, from waiting to submitting, the activation's end and a later
 * reading.
 */
#include "app/setup/LaunchFilterEvaluation.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace qm {
namespace {

using Decision = LaunchFilterActivationPolicy::Decision;
using Kind = FilterHealth::FreshProperties::Kind;

FilterHealth::ExtensionRecord record(bool enabled) {
  FilterHealth::ExtensionRecord r;
  r.isEnabled = enabled;
  return r;
}

// The callbacks capture `this`, so a harness must stay where it was built. They are matched to the
// fields of Env by position, so a change in the order there must be followed here.
struct Harness {
  FilterHealth::FreshProperties properties;
  bool submittedThisLaunch = false;
  std::vector<std::string> settled;
  int activations = 0;
  std::function<void(const FilterActivationOutcome &)> activationDone;
  std::vector<std::string> lines;
  LaunchFilterEvaluation evaluation{{
      [this] { return properties; },
      [this] { return submittedThisLaunch; },
      [this](const LaunchActivationOutcome &outcome, const std::string &detail) {
        EXPECT_EQ(outcome.kind, LaunchActivationOutcome::Kind::skipped);
        settled.push_back(detail);
      },
      [this](std::function<void(const FilterActivationOutcome &)> done) {
        ++activations;
        // Kept instead of called, so the test chooses when the activation ends and can end it more
        // than once with different outcomes.
        activationDone = std::move(done);
      },
      [this](std::string_view line) { lines.emplace_back(line); },
  }};
};

TEST(LaunchFilterEvaluationTest, DecisionPerReadingAndWhatItDoes) {
  struct Case {
    const char *name;
    FilterHealth::FreshProperties properties;
    bool submittedThisLaunch;
    Decision decision;
    int settles;
    int activations;
  };
  // The two numbers are the settle and activation counts expected after one evaluation. A copy
  // that is present but not enabled is treated like no copy at all: both skip and settle once.
  const std::vector<Case> cases = {
      {"never read", {Kind::neverRead, {}}, false, Decision::retryLater, 0, 0},
      {"stale", {Kind::notFresh, {}}, false, Decision::retryLater, 0, 0},
      {"no filter", {Kind::records, {}}, false, Decision::skip, 1, 0},
      {"dormant copy", {Kind::records, {record(false)}}, false, Decision::skip, 1, 0},
      {"running copy", {Kind::records, {record(true)}}, false, Decision::submit, 0, 1},
      {"manager submitted",
       {Kind::records, {record(true)}},
       true,
       Decision::alreadySubmitted,
       0,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case, because an evaluation remembers its attempt and its last decision.
    Harness h;
    h.properties = c.properties;
    h.submittedThisLaunch = c.submittedThisLaunch;
    EXPECT_EQ(h.evaluation.evaluate(), c.decision);
    EXPECT_EQ(h.settled.size(), static_cast<std::size_t>(c.settles));
    EXPECT_EQ(h.activations, c.activations);
    // Stops the test here if nothing was logged, since front() on an empty vector is undefined.
    ASSERT_FALSE(h.lines.empty());
    EXPECT_EQ(h.lines.front(),
              std::string("[MenuBar] launch filter policy: ") + decisionName(c.decision));
    if (c.settles == 1) {
      EXPECT_EQ(h.settled.front(), LaunchFilterEvaluation::kSkippedDetail);
    }
  }
}

TEST(LaunchFilterEvaluationTest, SubmitsOnceLogsChangesOnlyAndWaitsForFreshRecords) {
  Harness h;
  EXPECT_EQ(h.evaluation.evaluate(), Decision::retryLater);
  EXPECT_EQ(h.evaluation.evaluate(), Decision::retryLater);
  EXPECT_EQ(h.lines.size(), 1u) << "an unchanged decision is logged once";

  h.properties = {Kind::records, {record(true)}};
  EXPECT_EQ(h.evaluation.evaluate(), Decision::submit);
  // The harness still says the manager submitted nothing, so this answer comes from the
  // evaluation's own record of its attempt.
  EXPECT_EQ(h.evaluation.evaluate(), Decision::alreadySubmitted);
  EXPECT_EQ(h.activations, 1);
  // Calling an empty std::function would throw, so the test ends here if no activation was
  // requested.
  ASSERT_TRUE(h.activationDone);
  h.activationDone({FilterActivationOutcome::Kind::failed, "helper\nexited 1"});
  EXPECT_EQ(h.lines.back(), "[MenuBar] launch upgrade request ended: failed: helper\\nexited 1");
  // An upgrade skipped at launch, as it always is here, is not a failure.
  const std::size_t lines = h.lines.size();
  h.activationDone(
      {FilterActivationOutcome::Kind::failed, FilterManagerReducer::kLaunchSkippedError});
  EXPECT_EQ(h.lines.size(), lines) << h.lines.back();
  // Once submitted, a filter that no longer runs never settles as skipped.
  h.properties = {Kind::records, {}};
  EXPECT_EQ(h.evaluation.evaluate(), Decision::alreadySubmitted);
  EXPECT_TRUE(h.settled.empty());
}

} // namespace
} // namespace qm
