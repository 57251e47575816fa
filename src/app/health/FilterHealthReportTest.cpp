/*
 * Checks the report's state and times, the strict rise of the sent times and the logging of
 * refusals. The times passed in are fixed numbers, with the app clock in seconds and the
 * continuous clock in nanoseconds set independently, so each expected value can be worked out by
 * hand.
 */
#include "app/health/FilterHealthReport.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using json::Json;

// One active copy and a configuration that is on, both read at the same time, so the state's age
// is simply now minus that time.
FilterHealth onSince(double at) {
  FilterHealth filter;
  filter.recordProperties({{true, false, false, {}, {}}}, at);
  filter.recordConfig(true, false, at);
  return filter;
}

TEST(FilterHealthReportTest, StateAndObservationTime) {
  const struct {
    const char *name;
    FilterHealth filter;
    double now;
    std::uint64_t nowNs;
    const char *state;
    std::uint64_t observedAtNs;
  } cases[] = {
      {"on, 2.5 s old", onSince(10), 12.5, 50'000'000'000, "on", 47'500'000'000},
      {"age rounds to the nanosecond", onSince(10), 10.0000000015, 50'000'000'000, "on",
       49'999'999'998},
      {"age beyond the clock", onSince(10), 12.5, 1'000'000'000, "on", 0},
      {"nothing known goes out as cantCheck", FilterHealth{}, 1, 7'000, "cantCheck", 7'000},
      // Configuration older than 10 s: "checking" at home, never in a report.
      {"stale configuration", onSince(10), 20.5, 9'000, "cantCheck", 9'000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new sequence for each case starts from 0, so the sent time equals nowNs. For the first
    // case the age is 2.5 s, and 50'000'000'000 less 2'500'000'000 gives the expected
    // 47'500'000'000.
    FilterHealthReportSequence sequence;
    const Json report = sequence.makeReport(c.filter, c.now, c.nowNs);
    EXPECT_EQ(report, filterHealthReport(c.state, c.observedAtNs, c.nowNs));
    EXPECT_EQ(report.size(), 4u);
    EXPECT_EQ(report["schema"], 1);
  }
}

TEST(FilterHealthReportTest, SentTimesRiseStrictly) {
  FilterHealthReportSequence sequence;
  const FilterHealth filter = onSince(0);
  EXPECT_EQ(sequence.makeReport(filter, 1, 5'000)["sent_at_ns"], 5'000u);
  EXPECT_EQ(sequence.makeReport(filter, 1, 5'000)["sent_at_ns"], 5'001u);
  // A clock reading that goes back still gives a later report.
  EXPECT_EQ(sequence.makeReport(filter, 1, 4'000)["sent_at_ns"], 5'002u);
  // Once the clock is past the last sent time its reading is used unchanged again.
  EXPECT_EQ(sequence.makeReport(filter, 1, 9'000)["sent_at_ns"], 9'000u);
  EXPECT_EQ(sequence.lastSentAtNanos, 9'000u);
}

TEST(FilterHealthReportTest, EachRefusalIsLoggedOnceUntilAccepted) {
  FilterHealthReportSequence sequence;
  const std::string older = "[DeviceSetup] daemon answered the filter report: ignored: older";
  EXPECT_EQ(sequence.handleResult("ignored: older"), older);
  EXPECT_EQ(sequence.handleResult("ignored: older"), std::nullopt);
  EXPECT_EQ(sequence.handleResult("ignored: older"), std::nullopt);
  // A reply without a result neither logs nor forgets the last refusal.
  EXPECT_EQ(sequence.handleResult(std::nullopt), std::nullopt);
  EXPECT_EQ(sequence.handleResult("untrusted"),
            "[DeviceSetup] daemon answered the filter report: untrusted");
  EXPECT_EQ(sequence.handleResult("accepted"), std::nullopt);
  EXPECT_EQ(sequence.lastLoggedResult, std::nullopt);
  // The same text as at the start is logged again, because the acceptance cleared the memory.
  EXPECT_EQ(sequence.handleResult("ignored: older"), older);
  // The daemon's text is outside text in the log.
  const auto escaped = sequence.handleResult("rejected: x\nforged line");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->find('\n'), std::string::npos);
}

} // namespace
} // namespace qm
