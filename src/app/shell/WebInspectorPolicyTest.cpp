/*
 * Checks the expiry decision at its limits, then refresh against a fake store, including a store
 * that refuses writes. The time is passed in as a number, so no test depends on the real clock.
 */
#include "app/shell/WebInspectorPolicy.h"

#include "platform/fakes/FakeUserDefaults.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using platform::DefaultsValue;
using WebInspectorPolicy::Decision;

constexpr double kNow = 1'800'000'000;
constexpr double kDay = 86400;

TEST(WebInspectorPolicyTest, DecidesFromTheStoredValue) {
  struct Case {
    std::string name;
    std::optional<DefaultsValue> stored;
    Decision expected;
  };
  // The limits sit side by side: a lead of 604800 seconds is accepted, 604800.001 is not, and a
  // lead of 0 is refused. The last two rows hold a plausible time in the wrong type, which must be
  // refused as well.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {std::nullopt, false}},
      {"6 days ahead", DefaultsValue::date(kNow + 6 * kDay), {kNow + 6 * kDay, false}},
      {"exactly 7 days ahead", DefaultsValue::date(kNow + 7 * kDay), {kNow + 7 * kDay, false}},
      {"just past 7 days", DefaultsValue::date(kNow + 7 * kDay + 0.001), {std::nullopt, true}},
      {"8 days ahead", DefaultsValue::date(kNow + 8 * kDay), {std::nullopt, true}},
      {"now", DefaultsValue::date(kNow), {std::nullopt, true}},
      {"past", DefaultsValue::date(kNow - 1), {std::nullopt, true}},
      {"a string", DefaultsValue::string("2027-01-01T00:00:00Z"), {std::nullopt, true}},
      {"a number", DefaultsValue::real(kNow + kDay), {std::nullopt, true}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(WebInspectorPolicy::decide(c.stored, kNow), c.expected) << c.name;
  }
}

TEST(WebInspectorPolicyTest, RefreshRemovesOnlyARejectedValue) {
  platform::FakeUserDefaults defaults;
  defaults.values.insert_or_assign(WebInspectorPolicy::kDefaultsKey,
                                   DefaultsValue::date(kNow + 6 * kDay));
  // A valid date has to survive the refresh untouched, since the next step reads it again.
  auto refresh = WebInspectorPolicy::refresh(defaults, kNow);
  EXPECT_EQ(refresh.decision.onUntil, kNow + 6 * kDay);
  EXPECT_FALSE(refresh.removed);
  EXPECT_TRUE(defaults.value(WebInspectorPolicy::kDefaultsKey));

  // The timer fires at the date: the now-past value is removed.
  refresh = WebInspectorPolicy::refresh(defaults, kNow + 6 * kDay);
  EXPECT_EQ(refresh.decision, (Decision{std::nullopt, true}));
  EXPECT_TRUE(refresh.removed);
  EXPECT_FALSE(defaults.value(WebInspectorPolicy::kDefaultsKey));

  // An integer is not a date, so removal is decided, but the store then fails the write.
  defaults.values.insert_or_assign(WebInspectorPolicy::kDefaultsKey, DefaultsValue::integer(3));
  defaults.failWrites = true;
  refresh = WebInspectorPolicy::refresh(defaults, kNow);
  // The failure shows in the status and nothing counts as removed, yet the decision is still off.
  EXPECT_FALSE(refresh.status);
  EXPECT_FALSE(refresh.removed);
  EXPECT_FALSE(refresh.decision.onUntil);
}

} // namespace
} // namespace qm
