/*
 * Checks writing and reading around one known instant, then how an optional key differs from a
 * required one.
 */
#include "daemon/autotrack/StateFileDate.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr double kMarch1 = 1740821400; // 2025-03-01T09:30:00Z

TEST(StateFileDate, WritesWholeSecondsInUtc) {
  EXPECT_EQ(statefile::dateToJson(kMarch1), "2025-03-01T09:30:00Z");
  // The fraction is cut off, not rounded, which would give 09:30:01.
  EXPECT_EQ(statefile::dateToJson(kMarch1 + 0.75), "2025-03-01T09:30:00Z");
}

TEST(StateFileDate, ReadsOnlyWholeSecondDates) {
  struct Case {
    json::Json value;
    bool ok;
  };
  // The "+01:00" text names the same instant as the first, so an offset is converted to UTC. The
  // last two cases fail by type, not by form.
  const Case cases[] = {
      {"2025-03-01T09:30:00Z", true},
      {"2025-03-01T10:30:00+01:00", true},
      {"2025-03-01T09:30:00.250Z", false},
      {"2025-03-01 09:30:00", false},
      {"2025-03-01", false},
      {1740821400, false},
      {nullptr, false},
  };
  for (const auto &c : cases) {
    json::Json object = {{"at", c.value}};
    if (c.ok) {
      EXPECT_EQ(statefile::requireDate(object, "at"), kMarch1) << c.value.dump();
    } else {
      EXPECT_THROW(statefile::requireDate(object, "at"), json::DecodeError) << c.value.dump();
    }
  }
}

TEST(StateFileDate, OptionalDateTakesMissingAndNullAsAbsent) {
  EXPECT_FALSE(statefile::optionalDate(json::Json::object(), "at"));
  EXPECT_FALSE(statefile::optionalDate(json::Json{{"at", nullptr}}, "at"));
  // Only missing and null count as absent; a wrong type still throws.
  EXPECT_THROW(statefile::optionalDate(json::Json{{"at", true}}, "at"), json::DecodeError);
}

} // namespace
} // namespace qm
