/*
 * Exercises the sensor records directly, with hand-picked monotonic times in place of a clock.
 * Reports come from one builder and go through ingestFrame and ingestGone; the outcome is then
 * read from the returned Ingest, the stored record or openParents. Tests that keep records start
 * from an empty table, and their steps build on the state left by earlier ones, so the order of
 * calls and the sequence numbers matter. The rules for chargeable parents and report bounds need
 * no table and are called on their own.
 */
#include "daemon/autotrack/MeteredSensors.h"

#include <functional>
#include <gtest/gtest.h>

namespace qm {
namespace {

using MeteredSensors::Instances;
using MeteredSensors::SensorKey;

// Two different accounts, so that one label used by both makes two separate keys.
constexpr std::uint32_t person = 1000;
constexpr std::uint32_t other = 1002;

// The defaults describe a successful query from the person's "b1", so a test names only what it
// varies. openHosts is not set here, and with no hosts named the parents are charged as reported.
MeteredSensorReport report(std::int64_t seq, std::vector<std::string> parents, bool queryOk = true,
                           std::uint32_t account = person, std::string instance = "b1") {
  MeteredSensorReport r;
  r.account = account;
  r.instance = std::move(instance);
  r.seq = seq;
  r.parents = std::move(parents);
  r.queryOk = queryOk;
  return r;
}

// A host is hard only when the prefix sits at position 0, so "hard.video.example" is hard and
// "video.example" is not.
bool notHard(const std::string &host) { return host.find("hard.") != 0; }

// The person's record of `instance`.
const SensorInstance &of(const Instances &sensors, const std::string &instance = "b1") {
  // The result of find is dereferenced unchecked, so the record must already be there.
  return *sensors.find(SensorKey{person, instance});
}

TEST(MeteredSensorsTest, ReportsAreOrderedBySeqAndGoodbyesBySeqToo) {
  Instances sensors = MeteredSensors::noInstances();
  auto first = MeteredSensors::ingestFrame(sensors, report(9, {"Video.Example"}), 100, {});
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(of(sensors).open, std::set<std::string>{"video.example"});

  // A sequence number must be strictly above the high-water mark, so repeating 9 is stale and its
  // empty parent list does not clear the stored one.
  const auto stale = MeteredSensors::ingestFrame(sensors, report(9, {}), 101, {});
  EXPECT_FALSE(stale.accepted);
  EXPECT_EQ(stale.ignored, "stale seq 9 <= 9");
  EXPECT_EQ(stale.lines,
            std::vector<std::string>{"metered_open_set: stale seq 9 <= 9 (instance=b1) — ignored"});

  // A goodbye that declares 8 is older than report 9, which was already taken, so it must not
  // disconnect the instance.
  EXPECT_EQ(MeteredSensors::ingestGone(sensors, person, "b1", 8, 102).ignored,
            "high-water 9 > maxSeq 8");
  // Goodbye 10 is taken although no report 10 has arrived, and it sets the disconnect time to 103.
  EXPECT_TRUE(MeteredSensors::ingestGone(sensors, person, "b1", 10, 103).accepted);
  EXPECT_TRUE(
      MeteredSensors::ingestGone(sensors, person, "b1", 7, 104).lines.at(0).ends_with("ignored"));
  // Repeating the armed number gives the armed line again, but must not move the disconnect time
  // from 103 to 105.
  const auto again = MeteredSensors::ingestGone(sensors, person, "b1", 10, 105);
  EXPECT_EQ(again.lines, std::vector<std::string>{
                             "metered_sensor_gone: armed maxSeq 10 (instance=b1), closing now"});
  EXPECT_EQ(of(sensors).disconnectedAt, 103) << "the first goodbye time is kept";

  // Seq 10 is stored but leaves it gone; 11 reconnects it.
  EXPECT_TRUE(
      MeteredSensors::ingestFrame(sensors, report(10, {"video.example"}), 106, {}).accepted);
  // Report 10 is not above the goodbye's 10, so the instance still counts as disconnected and its
  // parent is left out.
  EXPECT_TRUE(MeteredSensors::openParents(sensors, notHard).empty());
  const auto back = MeteredSensors::ingestFrame(sensors, report(11, {"video.example"}), 107, {});
  EXPECT_EQ(back.lines.at(0), "metered_sensor_gone: cleared by seq 11 > 10 (instance=b1)");
  EXPECT_EQ(MeteredSensors::openParents(sensors, notHard), std::set<std::string>{"video.example"});

  EXPECT_EQ(MeteredSensors::ingestGone(sensors, person, "nobody", 1, 108).lines,
            std::vector<std::string>{
                "metered_sensor_gone: unknown instance (instance=nobody) — ignored"});
}

TEST(MeteredSensorsTest, QuietSensorsAgeOutAndTheOldestIsEvictedBeyondTheCap) {
  Instances sensors = MeteredSensors::noInstances();
  MeteredSensors::ingestFrame(sensors, report(1, {"a.example"}), 0, {});
  MeteredSensors::ingestGone(sensors, person, "b1", 1, 10);
  // The last report came at 0, so at 150 the record is exactly at the limit and stays.
  MeteredSensors::prune(sensors, 150);
  EXPECT_EQ(sensors.size(), 1u);
  // Now 151 seconds have passed since the report. Had the goodbye at 10 counted as being heard
  // from, the age would be only 141 and the record would stay.
  MeteredSensors::prune(sensors, 151);
  EXPECT_TRUE(sensors.empty()) << "a disconnected sensor ages out by the same rule";

  // The bound is inclusive, so 1025 labels compete for 1024 places. Using the index as the time
  // makes "i-0" the oldest. The times span far more than liveSeconds, yet no record ages out,
  // because ingesting does not prune.
  for (std::size_t i = 0; i <= MeteredSensors::maxInstances; ++i) {
    auto r = report(1, {});
    r.instance = "i-" + std::to_string(i);
    MeteredSensors::ingestFrame(sensors, r, static_cast<double>(i), {});
  }
  EXPECT_EQ(sensors.size(), MeteredSensors::maxInstances);
  EXPECT_FALSE(sensors.contains(SensorKey{person, "i-0"})) << "the one heard from longest ago";
  EXPECT_TRUE(sensors.contains(SensorKey{person, "i-1"}));
}

// Another account's browser may give any label: its reports, goodbyes and
// a flood of labels touch only its own records, never the tab the person
// opened under the same label, nor that tab's sequence numbers.
TEST(MeteredSensorsTest, AnotherAccountsReportsNameOnlyItsOwnInstances) {
  Instances sensors = MeteredSensors::noInstances();
  ASSERT_TRUE(MeteredSensors::ingestFrame(
                  sensors, report(1, {"video.example"}, true, person, "tab-1"), 0, {})
                  .accepted);
  const std::set<std::string> open{"video.example"};
  // The steps share one table and run in order; after each one the person's open domains must be
  // unchanged.
  struct Step {
    const char *what;
    std::function<MeteredSensors::Ingest(double now)> apply;
    bool accepted;
  };
  // The number 99 and the empty parent list are chosen to do damage if accounts were mixed up:
  // they would clear the person's domain and make the person's later report 2 stale.
  const Step steps[] = {
      {"the other's report under the person's label",
       [&](double now) {
         return MeteredSensors::ingestFrame(sensors, report(99, {}, true, other, "tab-1"), now, {});
       },
       true},
      {"the other's goodbye under it",
       [&](double now) { return MeteredSensors::ingestGone(sensors, other, "tab-1", 99, now); },
       true},
      {"the other's goodbye of a label only the person has",
       [&](double now) { return MeteredSensors::ingestGone(sensors, other, "b1", 99, now); },
       false},
  };
  double now = 1;
  for (const Step &step : steps) {
    EXPECT_EQ(step.apply(now++).accepted, step.accepted) << step.what;
    EXPECT_EQ(MeteredSensors::openParents(sensors, notHard), open) << step.what;
  }
  // The person's record was last heard from at 0 and the flood arrives at 4, so it is the oldest
  // in the whole table. It survives 3072 new labels only because the flooding account has to evict
  // its own records.
  for (int i = 0; i < 3 * static_cast<int>(MeteredSensors::maxInstances); ++i) {
    MeteredSensors::ingestFrame(sensors, report(1, {}, true, other, "flood-" + std::to_string(i)),
                                now, {});
  }
  EXPECT_EQ(sensors.size(), MeteredSensors::maxInstances);
  EXPECT_EQ(MeteredSensors::openParents(sensors, notHard), open) << "after a flood of labels";
  // The person's own next report is in order: its numbers are its own.
  const auto own =
      MeteredSensors::ingestFrame(sensors, report(2, {}, true, person, "tab-1"), now, {});
  // Report 2 follows the person's own 1, whatever the other account sent, and its empty parent
  // list replaces the stored one.
  EXPECT_TRUE(own.accepted) << own.ignored;
  EXPECT_TRUE(MeteredSensors::openParents(sensors, notHard).empty());
}

TEST(MeteredSensorsTest, OnlyParentsWithAnOpenHostThatIsNotHardAreCharged) {
  const std::set<std::string> parents{"video.example", "news.example"};
  // No host list means the parents are taken as reported, while an empty list means no site is
  // open. One host that is not hard is enough to charge a parent even beside a hard one.
  // "othervideo.example" ends with the parent's text but is not under it, since a match needs a
  // dot boundary.
  struct Case {
    std::optional<std::set<std::string>> hosts;
    std::set<std::string> charged;
  } cases[] = {
      {std::nullopt, parents},
      {std::set<std::string>{}, {}},
      {std::set<std::string>{"www.video.example"}, {"video.example"}},
      {std::set<std::string>{"hard.video.example"}, {}},
      {std::set<std::string>{"hard.video.example", "video.example", "a.news.example"}, parents},
      {std::set<std::string>{"othervideo.example"}, {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(MeteredSensors::chargeableParents(parents, c.hosts, notHard), c.charged);
  }
}

TEST(MeteredSensorsTest, FailedTabQueriesPinHeldDomainsInTheLog) {
  Instances sensors = MeteredSensors::noInstances();
  const std::set<std::string> held{"b.example", "a.example"};
  std::vector<bool> logged;
  // The sequence number doubles as the time. Lines appear at streaks 1, 5 and 10, so a lasting
  // failure does not fill the log with one line per report.
  for (int seq = 1; seq <= 10; ++seq) {
    logged.push_back(
        !MeteredSensors::ingestFrame(sensors, report(seq, {}, false), seq, held).lines.empty());
  }
  EXPECT_EQ(logged,
            (std::vector<bool>{true, false, false, false, true, false, false, false, false, true}));
  EXPECT_EQ(*MeteredSensors::stopHoldPinLogLine("b1", 1, held),
            "web stop hold PINNED by instance=b1: its tab query failed (query_ok=false), so held "
            "domains=a.example,b.example wait; a failed query is never read as leaving the site");
  // Streak 5 would be logged, but with no held domains nothing is waiting on this browser.
  EXPECT_FALSE(MeteredSensors::stopHoldPinLogLine("b1", 5, {}));
  // One good query resets the streak, so the next failure counts as the first again and is logged
  // at once.
  MeteredSensors::ingestFrame(sensors, report(11, {}, true), 11, held);
  EXPECT_EQ(of(sensors).failedQueryStreak, 0);
}

TEST(MeteredSensorsTest, ReportsOutsideTheBoundsAreRefused) {
  auto withParents = [](std::vector<std::string> parents) {
    auto r = report(1, std::move(parents));
    return MeteredSensors::reportProblem(r).has_value();
  };
  // Punycode and underscores are within bounds; the raw non-ASCII spelling on the next line is
  // not.
  EXPECT_FALSE(withParents({"video.example", "xn--bcher-kva.example", "a_b.example"}));
  EXPECT_TRUE(withParents({"bücher.example"}));
  EXPECT_TRUE(withParents({""}));
  // One byte over maxHostNameBytes, which is 253.
  EXPECT_TRUE(withParents({std::string(254, 'a')}));
  EXPECT_TRUE(withParents({"video.example\n"}));
  // The repeated name is valid in itself, so only the count of 257 can cause the refusal.
  EXPECT_TRUE(withParents(std::vector<std::string>(MeteredSensors::maxParents + 1, "a.example")));

  auto r = report(1, {});
  r.openHosts = std::vector<std::string>{"www.vidéo.example"};
  EXPECT_TRUE(MeteredSensors::reportProblem(r));
  // Each earlier fault is removed before the next is set, so that every refusal has a single
  // cause.
  r.openHosts.reset();
  r.afterHold = {std::string(65, 'h')};
  EXPECT_TRUE(MeteredSensors::reportProblem(r));
  r.afterHold.clear();
  r.instance = "b 1";
  EXPECT_TRUE(MeteredSensors::reportProblem(r));
  EXPECT_TRUE(MeteredSensors::goneProblem(std::string(129, 'i')));
  // An empty label is within bounds, for a goodbye at least.
  EXPECT_FALSE(MeteredSensors::goneProblem(""));
}

} // namespace
} // namespace qm
