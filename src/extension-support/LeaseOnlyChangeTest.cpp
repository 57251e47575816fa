/*
 * Checks that compare accepts edits to the lease values and refuses the other edits listed, and
 * that scan takes one whole object only. The layout is scanned once from base, and each case
 * compares base with an edited copy of it.
 */
#include "extension-support/LeaseOnlyChange.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The escaped quote and brace in the list would end the array early if strings were not skipped
// whole. The nested leaseUntilUptimeNs must not count as a lease member.
const std::string base =
    R"({"blockedDomains":["a.test","b\"}.test"],"enforce":true,)"
    R"("leaseBootSessionUUID":"boot-1","leaseUntilUptimeNs":1000,"nested":{"leaseUntilUptimeNs":5},)"
    R"("schemaVersion":1})";

// Changes the first match only. The text must contain `from`: otherwise find gives npos and
// replace throws std::out_of_range.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(LeaseOnlyChangeTest, TellsALeaseRenewalFromAnyOtherChange) {
  const auto layout = LeaseOnlyChange::scan(base);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->leaseValues.size(), 2u);

  struct Case {
    const char *name;
    std::string next;
    std::optional<std::uint64_t> until;
    std::optional<std::string> boot;
  };
  const Case renewals[] = {
      {"same file", base, 1000, "boot-1"},
      {"new deadline", replaced(base, "1000", "987654321000"), 987654321000, "boot-1"},
      {"new boot and deadline",
       replaced(replaced(base, "1000", "2000"), "\"boot-1\"", "\"boot-2\""), 2000, "boot-2"},
      // A lease value of the wrong type reads as no lease, as in a decode.
      {"deadline of the wrong type", replaced(base, "1000", "\"soon\""), std::nullopt, "boot-1"},
  };
  for (const auto &c : renewals) {
    const auto change = LeaseOnlyChange::compare(base, *layout, c.next);
    ASSERT_TRUE(change) << c.name;
    EXPECT_EQ(change->lease.untilUptimeNs, c.until) << c.name;
    EXPECT_EQ(change->lease.bootSessionUUID, c.boot) << c.name;
  }

  // The expected lease stays empty in these cases, since only the refusal is checked.
  const Case others[] = {
      {"a list changed", replaced(base, "a.test", "c.test"), {}, {}},
      {"a switch changed", replaced(base, "true", "false"), {}, {}},
      {"a nested look-alike changed", replaced(base, ":5}", ":6}"), {}, {}},
      {"a lease key gone", replaced(base, R"("leaseUntilUptimeNs":1000,)", ""), {}, {}},
      {"a lease value that is no JSON", replaced(base, "1000", "10x0"), {}, {}},
      {"a lease value that is an array", replaced(base, "1000", "[1]"), {}, {}},
      {"cut short", base.substr(0, base.size() - 1), {}, {}},
      {"trailing bytes", base + "{}", {}, {}},
  };
  for (const auto &c : others) {
    EXPECT_FALSE(LeaseOnlyChange::compare(base, *layout, c.next)) << c.name;
  }
}

TEST(LeaseOnlyChangeTest, ScansOnlyOneObject) {
  for (const char *text : {"", "[]", "{", R"({"a")", R"({"a":})", R"({"a":1,})", R"({"a":"1})"}) {
    EXPECT_FALSE(LeaseOnlyChange::scan(text)) << text;
  }
  EXPECT_TRUE(LeaseOnlyChange::scan(" { } "));
  // The escape spells the letter U, but keys are compared as raw text, so the object is accepted
  // with no lease value found.
  EXPECT_EQ(LeaseOnlyChange::scan(R"({"lease\u0055ntilUptimeNs":1})")->leaseValues.size(), 0u);
}

} // namespace
} // namespace qm
