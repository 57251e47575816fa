/*
 * Checks how readings of the filter's copies and of its configuration turn into a phase, a state
 * and an age, with most weight on the exact time bounds. The first test sets the fields directly
 * to reach each combination; the others go through the record methods, so they also cover which
 * readings are kept. Times are plain numbers of seconds passed in, so no test waits or reads a
 * clock.
 */
#include "app/health/FilterHealth.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using State = FilterHealth::FilterState;
using Phase = FilterHealth::ExtensionPhase;
using Record = FilterHealth::ExtensionRecord;

// The versions are left out by default, as only the version questions look at them.
Record active(std::optional<std::string> shortVersion = {}, std::optional<std::string> build = {}) {
  return {true, false, false, std::move(shortVersion), std::move(build)};
}
Record waiting() { return {false, true, false, {}, {}}; }
Record dormant(std::optional<std::string> shortVersion = {},
               std::optional<std::string> build = {}) {
  return {false, false, false, std::move(shortVersion), std::move(build)};
}
// Still enabled, so it is the removal flag alone that keeps this copy from counting as active.
Record uninstalling() { return {true, false, true, {}, {}}; }

TEST(FilterHealthTest, PhaseStateAndAgeAtTheirBounds) {
  struct Case {
    const char *name;
    std::optional<FilterHealth::PropertiesObservation> properties;
    std::optional<double> propertiesFailedAt;
    std::optional<FilterHealth::ConfigObservation> config;
    bool requestAwaiting;
    double now;
    Phase phase;
    State state;
    std::optional<double> age;
  };
  // The copies are read at 0 and the configuration at 2, so the age of an on state counts from 0:
  // at 5 it is 5, not 3. The configuration's own bound is reached at 12, when it is exactly 10 s
  // old.
  const FilterHealth::Records activeAt0{{active()}, 0};
  const FilterHealth::ConfigEnabled onAt2{true, 2};
  const Case cases[] = {
      {"nothing read", {}, {}, {}, false, 5, Phase::unknown, State::checking, {}},
      {"approval request wins",
       activeAt0,
       {},
       onAt2,
       true,
       5,
       Phase::awaiting,
       State::awaitingApproval,
       0.0},
      {"approved, no configuration",
       activeAt0,
       {},
       {},
       false,
       5,
       Phase::approved,
       State::checking,
       {}},
      {"on", activeAt0, {}, onAt2, false, 5, Phase::approved, State::on, 5.0},
      {"configuration exactly 10 s old",
       activeAt0,
       {},
       onAt2,
       false,
       12,
       Phase::approved,
       State::on,
       12.0},
      {"configuration 10.01 s old",
       activeAt0,
       {},
       onAt2,
       false,
       12.01,
       Phase::approved,
       State::checking,
       {}},
      {"configuration says off",
       activeAt0,
       {},
       FilterHealth::ConfigEnabled{false, 2},
       false,
       5,
       Phase::approved,
       State::off,
       5.0},
      {"configuration failed",
       activeAt0,
       {},
       FilterHealth::ConfigFailed{2},
       false,
       5,
       Phase::approved,
       State::cantCheck,
       {}},
      {"properties exactly 300 s old",
       FilterHealth::Records{{active()}, 0},
       {},
       FilterHealth::ConfigEnabled{true, 295},
       false,
       300,
       Phase::approved,
       State::on,
       300.0},
      {"properties 300.01 s old",
       activeAt0,
       {},
       FilterHealth::ConfigEnabled{true, 295},
       false,
       300.01,
       Phase::unknown,
       State::checking,
       {}},
      {"waiting record",
       FilterHealth::Records{{waiting()}, 1},
       {},
       {},
       false,
       5,
       Phase::awaiting,
       State::awaitingApproval,
       4.0},
      {"no records",
       FilterHealth::Records{{}, 1},
       {},
       onAt2,
       false,
       5,
       Phase::notActivated,
       State::off,
       4.0},
      {"only dormant and uninstalling",
       FilterHealth::Records{{dormant(), uninstalling()}, 1},
       {},
       {},
       false,
       5,
       Phase::notActivated,
       State::off,
       4.0},
      {"failed reading",
       FilterHealth::PropertiesFailed{10},
       {},
       onAt2,
       false,
       310,
       Phase::unknown,
       State::cantCheck,
       {}},
      {"failed reading 300.5 s old",
       FilterHealth::PropertiesFailed{10},
       {},
       onAt2,
       false,
       310.5,
       Phase::unknown,
       State::checking,
       {}},
      {"stale records after a failure",
       activeAt0,
       250.0,
       {},
       false,
       301,
       Phase::unknown,
       State::cantCheck,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FilterHealth health;
    // The fields are set directly, because recordPropertiesFailure at 250 would keep or replace
    // records by its own rule, and the table needs exact combinations. In the last case the
    // records are 301 s old but the failure only 51 s, which gives cantCheck instead of checking.
    health.properties = c.properties;
    health.propertiesFailedAt = c.propertiesFailedAt;
    health.config = c.config;
    health.requestAwaitingApproval = c.requestAwaiting;
    EXPECT_EQ(health.extensionPhase(c.now), c.phase);
    EXPECT_EQ(health.state(c.now), c.state);
    // Cases in the checking or cantCheck state expect no age, while an approval request of the app
    // expects 0.
    EXPECT_EQ(health.observationAge(c.now), c.age);
  }
}

TEST(FilterHealthTest, ReadingsInOrderAndTheEightSecondRule) {
  FilterHealth health;
  // With no properties reading at all, one is due at once, whatever the time.
  EXPECT_TRUE(health.recordConfig(true, false, 0)); // never read
  health.recordProperties({active()}, 0);
  EXPECT_FALSE(health.recordConfig(true, false, 7.99));
  // Exactly 8 s after the records the bound is met, so the answer changes from the one at 7.99.
  EXPECT_TRUE(health.recordConfigFailure(false, 8));
  EXPECT_TRUE(std::holds_alternative<FilterHealth::ConfigFailed>(*health.config));
  // An older configuration reading is dropped, but the approval flag is taken.
  health.recordConfig(false, true, 7);
  // The reading from 7 is older than the failure from 8, so the failure stays stored.
  EXPECT_TRUE(std::holds_alternative<FilterHealth::ConfigFailed>(*health.config));
  EXPECT_TRUE(health.requestAwaitingApproval);

  // A failure 100 s after good records keeps them and counts for the 8 s rule.
  health.recordConfig(true, false, 100);
  health.recordPropertiesFailure(100);
  EXPECT_EQ(health.propertiesFailedAt, 100);
  // The copies are 100 s old and the configuration is new. The approval flag set at 7 was cleared
  // by the configuration reading at 100; otherwise the state would be awaitingApproval.
  EXPECT_EQ(health.state(100), State::on);
  // The records are 107 s old by now, but the failed attempt was only 7 s ago, so no new reading
  // is due.
  EXPECT_FALSE(health.recordConfig(true, false, 107));
  // An older reading than that failure is dropped.
  health.recordProperties({}, 99);
  // Had the empty list from 99 been stored, the phase would be notActivated.
  EXPECT_EQ(health.extensionPhase(107), Phase::approved);

  // A failure 400 s after the records replaces them: can't check for 300 s.
  health.recordPropertiesFailure(400);
  // The records from 0 were over the 300 s bound at 400, so the failure took their place and the
  // separate mark was cleared.
  EXPECT_FALSE(health.propertiesFailedAt);
  // 700 is exactly 300 s after the failure, which is still inside the bound; a hundredth of a
  // second later it is not.
  EXPECT_EQ(health.state(700), State::cantCheck);
  EXPECT_EQ(health.state(700.01), State::checking);
  health.recordPropertiesFailure(std::nan(""));
  // The NaN time was refused, so the failure from 400 still decides the state.
  EXPECT_EQ(health.state(700), State::cantCheck);
  EXPECT_EQ(FilterHealth{}.freshProperties(0).kind, FilterHealth::FreshProperties::Kind::neverRead);
  EXPECT_EQ(health.freshProperties(700).kind, FilterHealth::FreshProperties::Kind::notFresh);
}

TEST(FilterHealthTest, ExtensionQuestions) {
  const ExtensionVersionOrder::Version bundled{"1.2", "40"};
  struct Case {
    const char *name;
    std::vector<Record> records;
    bool configOn;
    std::optional<bool> hasActive;
    bool enabledWithoutExtension;
    bool dormantCurrent;
  };
  // An empty list is a known answer, so hasActive is false and not empty, yet it does not count as
  // enabled without an extension. A copy of 1.10 is newer than the bundled 1.2 even with build 1,
  // while 1.2 with build 39 is not current.
  const Case cases[] = {
      {"active", {active("1.2", "40")}, true, true, false, false},
      {"empty list", {}, true, false, false, false},
      {"only uninstalling", {uninstalling()}, true, false, true, false},
      {"waiting", {waiting()}, true, false, false, false},
      {"dormant older", {dormant("1.1", "99")}, true, false, true, false},
      {"dormant same", {dormant("1.2", "40")}, false, false, false, true},
      {"dormant older build", {dormant("1.2", "39")}, false, false, false, false},
      {"dormant newer", {dormant("1.10", "1")}, false, false, false, true},
      {"older then newer", {dormant("1.1", "1"), dormant("2", "1")}, false, false, false, true},
      {"dormant without versions", {dormant()}, false, false, false, false},
      {"unparsable counts as equal", {dormant("1.a", "40")}, false, false, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FilterHealth health;
    // Both readings are taken at 0 and asked about at 1, inside both freshness bounds.
    health.recordProperties(c.records, 0);
    health.recordConfig(c.configOn, false, 0);
    EXPECT_EQ(health.hasActiveExtension(1), c.hasActive);
    EXPECT_EQ(health.configEnabledWithoutExtension(1), c.enabledWithoutExtension);
    EXPECT_EQ(health.hasDormantCurrentExtension(1, bundled), c.dormantCurrent);
    EXPECT_FALSE(health.hasDormantCurrentExtension(1, std::nullopt));
    // At 301 the records are no longer fresh and the optional is empty, which this check accepts
    // just like a false.
    EXPECT_FALSE(health.hasActiveExtension(301));
    EXPECT_FALSE(health.hasDormantCurrentExtension(301, bundled));
  }
}

TEST(FilterHealthTest, ConclusiveTimeIsTheOlderObservationOfAnOnOrOff) {
  FilterHealth health;
  health.recordProperties({active()}, 3);
  health.recordConfig(false, false, 5);
  // The older of 3 and 5 is returned, and a configuration that says off is as conclusive as one
  // that says on.
  EXPECT_EQ(health.conclusiveObservedAt(6), 3);
  health.recordProperties({dormant()}, 7);
  // Without an active copy the state is off from the records alone, so the configuration's time of
  // 5 plays no part.
  EXPECT_EQ(health.conclusiveObservedAt(8), 7);
  health.recordProperties({waiting()}, 9);
  // Awaiting approval is neither on nor off, so there is no conclusive time.
  EXPECT_EQ(health.conclusiveObservedAt(10), std::nullopt);
  // Ages never go negative when a reading carries a later time than now.
  health.recordProperties({dormant()}, 20);
  // 10 minus 20 would be -10, which is raised to 0.
  EXPECT_EQ(health.observationAge(10), 0.0);
}

} // namespace
} // namespace qm
