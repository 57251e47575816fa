/*
 * Pins down which date texts the parsers accept, which instant they yield, and how the formatters
 * cut or bound values they cannot show exactly. Accepted and refused texts sit in tables run
 * through one loop, so a failure prints its text to tell which row broke. The same moment,
 * kInstant, is both parsed and formatted, which ties the two directions together. The tests share
 * no changing state and can run in any order.
 */
#include "base/time/TimeFormat.h"

#include <cmath>
#include <gtest/gtest.h>

namespace qm::timefmt {
namespace {

// 2026-01-31T08:15:02Z
constexpr double kInstant = 1769847302;

TEST(TimeFormatTest, ParsesValidDateTimes) {
  struct Case {
    const char *text;
    double expected;
  };
  // Offsets are subtracted to reach UTC: 09:15:02+01:00 and 03:45:02-04:30 both come to 08:15:02.
  // The letters T and Z may be lower case, and instants before 1970 are negative.
  const Case cases[] = {
      {"2026-01-31T08:15:02Z", kInstant},
      {"2026-01-31t08:15:02z", kInstant},
      {"2026-01-31T08:15:02.417Z", kInstant + 0.417},
      {"2026-01-31T08:15:02.5Z", kInstant + 0.5},
      {"2026-01-31T08:15:02.123456789123Z", kInstant + 0.123456789},
      {"2026-01-31T09:15:02+01:00", kInstant},
      {"2026-01-31T03:45:02-04:30", kInstant},
      {"2026-01-31T08:15:02-00:00", kInstant},
      {"2026-01-31T09:15:02.25+01:00", kInstant + 0.25},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-02-29T12:00:00Z", 951825600},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto &c : cases) {
    auto parsed = parseISO8601(c.text);
    ASSERT_TRUE(parsed) << c.text;
    // Near 1.77e9 neighbouring doubles lie about 2.4e-7 apart, so a fraction such as .417 cannot
    // be compared exactly.
    EXPECT_NEAR(*parsed, c.expected, 1e-6) << c.text;
  }
}

TEST(TimeFormatTest, RefusesMalformedDateTimes) {
  for (const char *bad : {
           "",
           "2026-01-31",
           "2026-01-31T08:15Z",        // no seconds
           "2026-01-31T08:15:02",      // no zone
           "2026-01-31 08:15:02Z",     // space separator
           "2026-1-31T08:15:02Z",      // short month
           "2026-13-01T00:00:00Z",     // month out of range
           "2026-00-01T00:00:00Z",     //
           "2026-02-29T00:00:00Z",     // not a leap year
           "1900-02-29T00:00:00Z",     // century, not a leap year
           "2026-04-31T00:00:00Z",     //
           "2026-01-31T24:00:00Z",     // hour out of range
           "2026-01-31T08:60:00Z",     //
           "2026-01-31T08:15:60Z",     // leap seconds are not representable
           "2026-01-31T08:15:02.Z",    // empty fraction
           "2026-01-31T08:15:02,5Z",   // comma fraction
           "2026-01-31T08:15:02+0100", // offset without colon
           "2026-01-31T08:15:02+01",   //
           "2026-01-31T08:15:02+24:00",
           "2026-01-31T08:15:02+01:60",
           "2026-01-31T08:15:02Zjunk", // trailing garbage
           "2026-01-31T08:15:02Z ",
           " 2026-01-31T08:15:02Z",
           "+2026-01-31T08:15:02Z",
       }) {
    EXPECT_FALSE(parseISO8601(bad)) << bad;
  }
}

// The two strict variants split what parseISO8601 takes: a text with a fraction passes one and
// fails the other.
TEST(TimeFormatTest, FractionRuleVariants) {
  EXPECT_TRUE(parseISO8601WholeSeconds("2026-01-31T08:15:02Z"));
  EXPECT_FALSE(parseISO8601WholeSeconds("2026-01-31T08:15:02.417Z"));
  EXPECT_TRUE(parseISO8601Fractional("2026-01-31T08:15:02.417Z"));
  EXPECT_FALSE(parseISO8601Fractional("2026-01-31T08:15:02Z"));
}

TEST(TimeFormatTest, FormatsWholeSecondsInUtc) {
  EXPECT_EQ(formatISO8601(kInstant), "2026-01-31T08:15:02Z");
  EXPECT_EQ(formatISO8601(kInstant + 0.999), "2026-01-31T08:15:02Z");
  EXPECT_EQ(formatISO8601(0), "1970-01-01T00:00:00Z");
  // Dropping the fraction means rounding down, not towards zero: -0.5 belongs to second -1, while
  // cutting towards zero would print 1970-01-01T00:00:00Z.
  EXPECT_EQ(formatISO8601(-0.5), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatISO8601(951825600), "2000-02-29T12:00:00Z");
  // An instant too large to show is held at the last second with a four-digit year.
  EXPECT_EQ(formatISO8601(1e300), "9999-12-31T23:59:59Z");
  EXPECT_EQ(formatISO8601(*parseISO8601("2026-01-31T09:15:02+01:00")), "2026-01-31T08:15:02Z");
}

TEST(TimeFormatTest, LogStampTruncatesToMilliseconds) {
  // The stamp ends in 417.999999 ms; rounding to nearest would give .418 and name a moment not yet
  // reached.
  EXPECT_EQ(formatLogStamp(1769847302417999999), "2026-01-31T08:15:02.417Z");
  EXPECT_EQ(formatLogStamp(0), "1970-01-01T00:00:00.000Z");
  // One nanosecond before the epoch falls in the millisecond before it, so the parts borrow from
  // the previous day.
  EXPECT_EQ(formatLogStamp(-1), "1969-12-31T23:59:59.999Z");
}

TEST(TimeFormatTest, LogInstantIsTheLogStampOfSecondsWithAFraction) {
  EXPECT_EQ(formatLogInstant(1798134448.8450522), "2026-12-24T17:47:28.845Z");
  EXPECT_EQ(formatLogInstant(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatLogInstant(-0.5), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(formatLogInstant(std::nan("")), "nan");
  // Finite, but far beyond what 64-bit nanoseconds hold (about 9.2e9 seconds), so it prints as
  // infinite where formatISO8601 clamps.
  EXPECT_EQ(formatLogInstant(1e300), "inf");
  EXPECT_EQ(formatLogInstant(-1e300), "-inf");
}

TEST(TimeFormatTest, HttpDate) {
  // An empty optional never equals a number, so a failed parse fails here without a separate
  // check.
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777.0);
  EXPECT_EQ(parseHTTPDate("Thu, 29 Feb 2024 00:00:00 GMT"), 1709164800.0);
  // Only the fixed-width form passes: the older dashed and asctime layouts, a one-digit day, a
  // zone other than GMT and 31 November are refused.
  for (const char *bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Now 1994 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT ", "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(parseHTTPDate(bad)) << bad;
  }
}

} // namespace
} // namespace qm::timefmt
