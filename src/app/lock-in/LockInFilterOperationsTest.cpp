/*
 * Checks how the record of the app's own filter operations moves through phases, holds and
 * release, using plain values only. Each test builds a record, passes boot sessions, launch times
 * and readings in as arguments, and looks at the phases, the holding set and the release time that
 * result. The early tests take an operation from its request to the on reading that ends the hold;
 * later ones cross a reboot, a lapse or a new launch. The last ones cover the trim to eight
 * operations and the persisted form.
 */
#include "app/lock-in/LockInFilterOperations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using Phase = LockInFilterOperations::Phase;
using Progress = LockInFilterOperations::TargetProgress;

// One second in nanoseconds, so 600 * s equals staleAfterNs.
constexpr std::uint64_t s = 1'000'000'000;
// Operations are told apart by the process start they carry: one built with earlierLaunch belongs
// to another launch when thisLaunch is passed as the current one.
constexpr std::uint64_t thisLaunch = 100 * s;
constexpr std::uint64_t earlierLaunch = 10 * s;
// Version 2.0, build 7. The version cases below sit around it: 1.9 (9) is older by its short
// version, 2.0 (6) only by its build.
const LockInExtensionVersion target{{2, 0}, {7}};

// The boot session matches the one record() sets, so reconciling with "boot-1" sees no reboot.
// endedAtNs stays empty even when the phase passed in is ended.
LockInFilterOperations::Operation operation(const std::string &id, Phase phase,
                                            std::uint64_t processStart = thisLaunch,
                                            std::uint64_t requestedAt = 200 * s) {
  return {id, phase, "boot-1", processStart, requestedAt, std::nullopt, target};
}

// The holding set starts empty, whatever phases the operations have; a test that needs a hold
// inserts the id or calls a method that adds it.
LockInFilterOperations record(std::vector<LockInFilterOperations::Operation> operations) {
  LockInFilterOperations r;
  r.bootSessionUUID = "boot-1";
  r.operations = std::move(operations);
  return r;
}

// The two fixed false values are isAwaitingUserApproval and isUninstalling.
LockInFilterRecord extension(bool enabled, const char *shortVersion, const char *build) {
  return {enabled, false, false, shortVersion, build};
}

TEST(LockInFilterOperationsTest, AnOperationOfThisLaunchHoldsUntilAFreshOnAfterItsEnd) {
  LockInFilterOperations r = record({operation("op", Phase::requested)});
  r.markStarted("op");
  EXPECT_TRUE(r.isHolding());
  r.markEnded("op", false, 300 * s);
  EXPECT_EQ(r.operations.at(0).phase, Phase::ended);
  EXPECT_EQ(r.releaseAfterNs, 300 * s);
  EXPECT_FALSE(r.releaseHoldIfSettled(false, 400 * s)) << "an off reading";
  EXPECT_FALSE(r.releaseHoldIfSettled(true, std::nullopt)) << "no observation time";
  // The comparison is strict: with the end at 300 s, a reading stamped 300 s is refused and one a
  // nanosecond later is accepted.
  EXPECT_FALSE(r.releaseHoldIfSettled(true, 300 * s)) << "observed at the end itself";
  EXPECT_TRUE(r.releaseHoldIfSettled(true, 300 * s + 1));
  EXPECT_FALSE(r.isHolding());
  EXPECT_TRUE(r.operations.empty()) << "the release prunes it";
}

TEST(LockInFilterOperationsTest, EndingPhases) {
  // A requested operation that never started is not held and goes at once.
  LockInFilterOperations r = record({operation("op", Phase::requested)});
  r.markEnded("op", false, 300 * s);
  EXPECT_TRUE(r.operations.empty());
  EXPECT_FALSE(r.isHolding());

  // Unknown ids change nothing; ended ones are not ended again.
  r = record({operation("op", Phase::started)});
  // The copy is taken after this call, so the comparison covers only the two calls with an unknown
  // id.
  r.markStarted("op");
  const LockInFilterOperations before = r;
  r.markEnded("other", false, 300 * s);
  r.markStarted("other");
  EXPECT_TRUE(r.sameAs(before));
}

TEST(LockInFilterOperationsTest, EndsAtRebootHoldsAcrossTheRestart) {
  LockInFilterOperations r = record({operation("op", Phase::started)});
  r.markStarted("op");
  // Sets the hold by hand, so the test does not rest on what markStarted does with an operation
  // already in the started phase.
  r.holding.insert("op");
  r.markEnded("op", true, 300 * s);
  EXPECT_EQ(r.operations.at(0).phase, Phase::endsAtReboot);
  // The reading is later than the 300 s passed to markEnded, yet the hold stays, because only the
  // restart ends this operation.
  EXPECT_FALSE(r.releaseHoldIfSettled(true, 400 * s)) << "not ended yet";

  // The clock starts again with the new boot, so now is 20 s, below the old 300 s. The end and the
  // release time therefore become 0, and a reading at 1 ns is late enough to release.
  EXPECT_TRUE(r.reconcileLaunch("boot-2", 5 * s, 20 * s));
  EXPECT_EQ(r.bootSessionUUID, "boot-2");
  EXPECT_EQ(r.operations.at(0).phase, Phase::ended);
  EXPECT_EQ(r.operations.at(0).endedAtNs, 0u);
  EXPECT_EQ(r.releaseAfterNs, 0u);
  EXPECT_TRUE(r.isHolding());
  EXPECT_TRUE(r.releaseHoldIfSettled(true, 1));
}

TEST(LockInFilterOperationsTest, OperationsOfThisLaunchLapseAfterSixHundredSeconds) {
  // The request was made at 200 s, so now is 799 s or 800 s. The limit is inclusive: at exactly
  // 600 s the operation has ended.
  for (const std::uint64_t waited : {599 * s, 600 * s}) {
    LockInFilterOperations r = record({operation("op", Phase::started)});
    r.holding.insert("op");
    r.reconcileLaunch("boot-1", thisLaunch, 200 * s + waited);
    EXPECT_EQ(r.operations.at(0).phase, waited < 600 * s ? Phase::started : Phase::ended);
  }
}

// An enabled extension still below the target means the operation changed nothing, so its hold
// goes without an on reading. A running target ends the operation but keeps the hold for a later
// on reading. In the two undecided cases the operation stays pending and held.
TEST(LockInFilterOperationsTest, OperationsOfAnEarlierLaunchAreHeldThenSettledByVersions) {
  const struct {
    const char *name;
    std::vector<LockInFilterRecord> records;
    Phase phase;
    bool held;
  } cases[] = {
      {"still older: nothing changed", {extension(true, "1.9", "3")}, Phase::ended, false},
      {"target running", {extension(true, "2.0", "7")}, Phase::ended, true},
      {"target there, not enabled",
       {extension(true, "1.9", "3"), extension(false, "2.0.0", "7")},
       Phase::requested,
       true},
      {"no enabled extension", {extension(false, "1.0", "1")}, Phase::requested, true},
  };
  for (const auto &c : cases) {
    // Only 100 s pass between the request at 200 s and the reconcile at 300 s, so the hold comes
    // from the earlier launch and not from the 600 s lapse.
    LockInFilterOperations r = record({operation("op", Phase::requested, earlierLaunch)});
    EXPECT_TRUE(r.reconcileLaunch("boot-1", thisLaunch, 300 * s)) << c.name;
    EXPECT_TRUE(r.holding.count("op")) << c.name;
    r.observe(c.records, thisLaunch, 310 * s);
    // An ended operation that is no longer held may already be pruned, so an empty list counts as
    // ended.
    if (!r.operations.empty()) {
      EXPECT_EQ(r.operations.at(0).phase, c.phase) << c.name;
    } else {
      EXPECT_EQ(c.phase, Phase::ended) << c.name;
    }
    EXPECT_EQ(r.holding.count("op") != 0, c.held) << c.name;
  }
}

// Only enabled extensions with a readable version decide anything. An exact match wins beside an
// older extension, and a newer one alone counts as reached, but 1.9 next to 3.0 contradict each
// other and stay undecided.
TEST(LockInFilterOperationsTest, ReachedTargets) {
  // Enabled and at the target version, so the pending approval alone is what keeps it undecided.
  const auto approval = LockInFilterRecord{true, true, false, "2.0", "7"};
  const struct {
    const char *name;
    std::optional<std::vector<LockInFilterRecord>> records;
    Progress progress;
  } cases[] = {
      {"no records", std::nullopt, Progress::undecided},
      {"awaiting approval", std::vector{approval}, Progress::undecided},
      {"disabled at the target", std::vector{extension(false, "2.0", "7.0")}, Progress::undecided},
      {"enabled without a version", std::vector{extension(true, "2.x", "7")}, Progress::undecided},
      {"all older", std::vector{extension(true, "1.9", "9"), extension(true, "2.0", "6")},
       Progress::stillOlder},
      {"newer counts as reached", std::vector{extension(true, "2.1", "1")}, Progress::reached},
      {"older and the target", std::vector{extension(true, "1.9", "9"), extension(true, "2", "7")},
       Progress::reached},
      {"older and newer", std::vector{extension(true, "1.9", "9"), extension(true, "3.0", "1")},
       Progress::undecided},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LockInFilterOperations::reachedTargets(c.records, target), c.progress) << c.name;
  }
  // Without a target there is nothing to compare with, even when an extension is enabled.
  EXPECT_EQ(LockInFilterOperations::reachedTargets(std::vector{extension(true, "2.0", "7")},
                                                   std::nullopt),
            Progress::undecided);
}

// Nine operations exceed the limit by one, so the oldest goes and its hold moves from the id to
// heldEndedOutage. The eight requested ones left are not in the holding set and so do not block
// the release.
TEST(LockInFilterOperationsTest, TrimmingAHeldOperationKeepsTheHold) {
  std::vector<LockInFilterOperations::Operation> operations;
  operations.push_back(operation("held", Phase::ended));
  for (int i = 0; i < 8; ++i) {
    operations.push_back(operation("op" + std::to_string(i), Phase::requested));
  }
  LockInFilterOperations r = record(operations);
  r.holding.insert("held");
  r.prune();
  EXPECT_EQ(r.operations.size(), 8u);
  EXPECT_FALSE(r.holding.count("held"));
  EXPECT_TRUE(r.heldEndedOutage);
  EXPECT_TRUE(r.isHolding());
  EXPECT_TRUE(r.releaseHoldIfSettled(true, 1));
  EXPECT_FALSE(r.heldEndedOutage);
}

// Ten operations become eight by dropping op0 and op1 from the front. Both were still pending, so
// they count as ended at the reconcile time, which moves the release time to 500 s.
TEST(LockInFilterOperationsTest, ReconcileTrimsPendingOperationsOfEarlierLaunches) {
  std::vector<LockInFilterOperations::Operation> operations;
  for (int i = 0; i < 10; ++i) {
    operations.push_back(operation("op" + std::to_string(i), Phase::requested, earlierLaunch));
  }
  LockInFilterOperations r = record(operations);
  EXPECT_TRUE(r.reconcileLaunch("boot-1", thisLaunch, 500 * s));
  EXPECT_EQ(r.operations.size(), 8u);
  EXPECT_EQ(r.operations.front().id, "op2");
  EXPECT_FALSE(r.holding.count("op0"));
  EXPECT_TRUE(r.holding.count("op2"));
  EXPECT_TRUE(r.heldEndedOutage);
  EXPECT_EQ(r.releaseAfterNs, 500 * s);
  EXPECT_FALSE(r.reconcileLaunch("boot-1", thisLaunch, 501 * s)) << "nothing more to do";
}

TEST(LockInFilterOperationsTest, PersistedForm) {
  LockInFilterOperations r = record({operation("op", Phase::endsAtReboot)});
  r.holding.insert("op");
  r.releaseAfterNs = 5;
  const json::Json encoded = r.toJson();
  EXPECT_EQ(encoded["operations"][0]["target"],
            json::Json::parse(R"({"short":[2,0],"build":[7]})"));
  const auto decoded = LockInFilterOperations::fromJson(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->sameAs(r));

  // This key may be absent, unlike holding, whose removal below makes decoding fail.
  json::Json noOutage = encoded;
  noOutage.erase("heldEndedOutage");
  EXPECT_TRUE(LockInFilterOperations::fromJson(noOutage));
  json::Json otherSchema = encoded;
  otherSchema["schema"] = 2;
  EXPECT_FALSE(LockInFilterOperations::fromJson(otherSchema));
  // An unknown phase name rejects the whole record and not just the operation that carries it.
  json::Json badPhase = encoded;
  badPhase["operations"][0]["phase"] = "paused";
  EXPECT_FALSE(LockInFilterOperations::fromJson(badPhase));
  json::Json noHolding = encoded;
  noHolding.erase("holding");
  EXPECT_FALSE(LockInFilterOperations::fromJson(noHolding));
}

} // namespace
} // namespace qm
