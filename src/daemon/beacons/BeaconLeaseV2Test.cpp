/*
 * Runs the lease reducer through single transitions and short sequences with made-up clock values.
 * The helpers build verdicts, ticks and a starting phase around fixed numbers: a chain from mono
 * 1000, a maturity of 300 s and a lease of 900 s. The expected results in the table follow from
 * these, so changing one of them shifts the boundary cases.
 */
#include "daemon/beacons/BeaconLeaseV2.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::BeaconLeaseV2 {
namespace {

const std::string boot = "1767224600";
const ConfigV2 config{300, 900};

// The default sequence 10 lies above the mark 5 that chained() sets, so the verdict counts; a
// sequence of 4 makes it a replay.
Verdict down(double mono, double wall, std::int64_t sequence = 10,
             std::optional<std::string> bootId = boot) {
  return Verdict{"cf", {"down", sequence, true}, "n", mono, wall, std::move(bootId)};
}
Verdict up(double mono, double wall, std::int64_t sequence = 10) {
  return Verdict{"cf", {"up", sequence, true}, "n", mono, wall, boot};
}
Tick tick(double mono, double wall, std::optional<std::string> bootId = boot) {
  return Tick{mono, wall, std::move(bootId)};
}

// A phase of this boot with the outage chain starting at mono 1000.
PhaseV2 chained(std::optional<LeaseV2> lease = std::nullopt) {
  // With a maturity of 300 s, this chain is old enough from mono 1300 on.
  return PhaseV2{boot, std::move(lease), K2Origin{1000, boot}, {{"cf", 5}}};
}

// Only the decision and the lease are compared; marks and chain are covered by the last test.
struct Step {
  const char *name;
  PhaseV2 before;
  EventV2 event;
  Decision output;
  std::optional<LeaseV2> leaseAfter;
};

TEST(BeaconLeaseV2Test, TransitionTable) {
  // This lease ends at mono 2900 or wall 5900, whichever comes first.
  const LeaseV2 lease{2000, 5000, boot};
  // The boundaries are exact on both sides: a chain aged 299 s holds and one aged 300 s releases,
  // while a lease aged 899 s lives and one aged 900 s is over. With the wall clock set back to
  // 4000 the wall age is -1000, but the mono age of 900 still ends the lease.
  const Step steps[] = {
      {"down before maturity holds", chained(), down(1299, 4299), Decision::hold, {}},
      {"down at maturity releases", chained(), down(1300, 4300), Decision::released,
       LeaseV2{1300, 4300, boot}},
      {"tick just inside the lease", chained(lease), tick(2899, 5899), Decision::released, lease},
      {"tick at 900 s ends it", chained(lease), tick(2900, 5900), Decision::hold, {}},
      {"wall jumped forward ends it", chained(lease), tick(2100, 5900), Decision::hold, {}},
      {"wall set back cannot stretch it", chained(lease), tick(2900, 4000), Decision::hold, {}},
      {"down restarts a live lease", chained(lease), down(2500, 5500), Decision::released,
       LeaseV2{2500, 5500, boot}},
      {"up removes a live lease", chained(lease), up(2100, 5100), Decision::hold, {}},
      {"up without a lease", chained(), up(1400, 4400), Decision::hold, {}},
      {"replayed down does not count but the lease stays", chained(lease), down(2100, 5100, 4),
       Decision::released, lease},
      {"replayed down still runs the lease check",
       chained(lease),
       down(2950, 5950, 4),
       Decision::hold,
       {}},
      {"invalid down does not count",
       chained(),
       Verdict{"cf", {"down", 10, false}, "n", 1400, 4400, boot},
       Decision::hold,
       {}},
      {"no outage chain", PhaseV2{boot, {}, {}, {}}, down(5000, 8000), Decision::hold, {}},
      {"chain of another boot",
       PhaseV2{boot, {}, K2Origin{1000, "other"}, {}},
       down(1400, 4400),
       Decision::hold,
       {}},
      {"a changed boot clears lease and chain first",
       chained(lease),
       down(2100, 5100, 10, "1767299999"),
       Decision::hold,
       {}},
      {"no boot id never holds a lease",
       chained(lease),
       down(2100, 5100, 10, std::nullopt),
       Decision::hold,
       {}},
      {"lease of another boot in a phase of this boot",
       chained(LeaseV2{2000, 5000, "other"}),
       tick(2100, 5100),
       Decision::hold,
       {}},
  };
  for (const Step &step : steps) {
    const Reduction result = reduceV2(step.before, step.event, config, countsValidNotReplayed);
    EXPECT_EQ(result.output, step.output) << step.name;
    EXPECT_EQ(result.phase.lease, step.leaseAfter) << step.name;
  }
}

// At mono 3000 the first lease would be 1000 s old and over; the one restarted at 2500 is only 500
// s old.
TEST(BeaconLeaseV2Test, RestartedLeaseOutlivesTheFirst) {
  PhaseV2 phase = chained(LeaseV2{2000, 5000, boot});
  phase = reduceV2(phase, down(2500, 5500), config, countsValidNotReplayed).phase;
  EXPECT_EQ(reduceV2(phase, tick(3000, 6000), config, countsValidNotReplayed).output,
            Decision::released);
}

TEST(BeaconLeaseV2Test, HighWaterMarksRiseOnlyOnCountedVerdictsAndSurviveABootChange) {
  PhaseV2 phase = chained();
  // The chain is only 100 s old here, so no lease starts, yet the counted verdict still raises the
  // mark from 5 to 9.
  phase = reduceV2(phase, down(1100, 4100, 9), config, countsValidNotReplayed).phase;
  EXPECT_EQ(phase.highWater.at("cf"), 9);
  // Equal is counted but leaves the mark; lower is not counted.
  phase = reduceV2(phase, down(1110, 4110, 9), config, countsValidNotReplayed).phase;
  phase = reduceV2(phase, down(1120, 4120, 3), config, countsValidNotReplayed).phase;
  EXPECT_EQ(phase.highWater.at("cf"), 9);
  // A second beacon shows that the whole map of marks is carried over, not just the entry of the
  // last verdict.
  phase.highWater["aws"] = 70;

  // The mono clock starts again from a low value after a reboot, so times of the earlier boot
  // cannot be compared with it.
  const Reduction rebooted =
      reduceV2(phase, tick(10, 9000, "1767300000"), config, countsValidNotReplayed);
  // Comparing the whole phase proves that lease and chain are gone, the boot id is the new one and
  // both marks are kept.
  EXPECT_EQ(rebooted.phase, (PhaseV2{"1767300000", {}, {}, {{"aws", 70}, {"cf", 9}}}));

  // A tick never consults the rule.
  const Reduction ticked = reduceV2(chained(), tick(1400, 4400), config, {});
  EXPECT_EQ(ticked.phase, chained());
  EXPECT_STREQ(decisionName(Decision::released), "released");
  EXPECT_STREQ(decisionName(Decision::hold), "hold");
}

} // namespace
} // namespace qm::BeaconLeaseV2
