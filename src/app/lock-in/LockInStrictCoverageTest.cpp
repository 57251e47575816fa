/*
 * Pins down what the strict-mode parser accepts, refuses and falls back on, then the stored JSON
 * of the coverage and of the deletion watch. The parser cases run as one table against a fixed
 * token and device, with a name per row to show which one failed. A size test and a round-trip
 * test follow.
 */
#include "app/lock-in/LockInStrictCoverage.h"

#include "app/lock-in/LockInDeletionWatch.h"
#include "lock-in/LockInAccount.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace qm {
namespace {

// The fields a row checks after a successful parse; a row with nullopt in place of this expects
// refusal.
struct Expected {
  bool strictOn;
  std::set<std::string> covered;
  bool broken;
};

// Two kinds of row: a broken outer shape must give nullopt, while a missing device or a badly
// typed inner member must still give a result with false or empty values.
TEST(LockInStrictCoverageTest, ParsesTheAnswerForThisDevice) {
  const struct {
    const char *name;
    std::string body;
    std::optional<Expected> expected;
  } cases[] = {
      {"empty devices, broken now", R"({"devices": [], "strict_broken_now": true})",
       Expected{false, {}, true}},
      {"device matched without case",
       R"({"devices": [{"device_id": "dev-ABC", "strict_mode": {"on": true,
           "covered_controls": ["blocking_service", "content_filter"]}}]})",
       Expected{true, {"blocking_service", "content_filter"}, false}},
      {"the first entry counts",
       R"({"devices": [{"device_id": "dev-abc", "strict_mode": {"on": false}},
                       {"device_id": "dev-abc", "strict_mode": {"on": true}}]})",
       Expected{false, {}, false}},
      {"skips empty and id-less entries",
       R"({"devices": [{}, {"device_id": 7}, {"device_id": "dev-abc",
           "strict_mode": {"on": true, "covered_controls": ["content_filter"]}}]})",
       Expected{true, {"content_filter"}, false}},
      {"other devices only",
       R"({"devices": [{"device_id": "dev-xyz", "strict_mode": {"on": true}}]})",
       Expected{false, {}, false}},
      {"wrongly typed optionals fall back",
       R"({"devices": [{"device_id": "dev-abc", "strict_mode": {"on": "yes",
           "covered_controls": ["content_filter", 3]}}], "strict_broken_now": "no"})",
       Expected{false, {}, false}},
      {"strict_mode not an object",
       R"({"devices": [{"device_id": "dev-abc", "strict_mode": true}]})",
       Expected{false, {}, false}},
      {"a non-object device", R"({"devices": [{"device_id": "dev-abc"}, 1]})", std::nullopt},
      {"devices not an array", R"({"devices": {}})", std::nullopt},
      {"no devices", R"({"strict_broken_now": true})", std::nullopt},
      {"not an object", R"([])", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const auto &c : cases) {
    const auto coverage = LockInStrictCoverage::parse(c.body, "token-a", "dev-abc");
    // An ASSERT, because the checks below dereference both optionals and need them to agree on
    // having a value.
    ASSERT_EQ(coverage.has_value(), c.expected.has_value()) << c.name;
    if (!coverage) {
      continue;
    }
    EXPECT_EQ(coverage->strictOn, c.expected->strictOn) << c.name;
    EXPECT_EQ(coverage->coveredControls, c.expected->covered) << c.name;
    EXPECT_EQ(coverage->strictBrokenNow, c.expected->broken) << c.name;
    // In the "dev-ABC" row this shows that the caller's spelling is stored, not the answer's.
    EXPECT_EQ(coverage->deviceId, "dev-abc") << c.name;
    EXPECT_EQ(coverage->tokenFingerprint, LockInAccount::fingerprint("token-a")) << c.name;
  }
}

TEST(LockInStrictCoverageTest, RefusesAnAnswerPastTheBound) {
  std::string body = R"({"devices": [], "padding": ")";
  // The padding alone is maxAnswerBytes long, so the text around it takes the body over the bound.
  // The JSON is otherwise acceptable, which leaves size as the reason for the refusal.
  body.append(LockInStrictCoverage::maxAnswerBytes, 'x');
  body += "\"}";
  EXPECT_FALSE(LockInStrictCoverage::parse(body, "token-a", "dev-abc"));
}

TEST(LockInStrictCoverageTest, PersistedForms) {
  LockInStrictCoverage coverage{"fp", "dev", true, {"content_filter"}, std::nullopt};
  json::Json encoded = coverage.toJson();
  EXPECT_FALSE(encoded.contains("strictBrokenNow"));
  // Comparing the optional with a plain value also fails on nullopt, so this covers both the
  // decoding and the equality of the fields, the absent strictBrokenNow included.
  EXPECT_EQ(LockInStrictCoverage::fromJson(encoded), coverage);
  // deviceId is a required key: without it the whole stored value is refused, not defaulted.
  encoded.erase("deviceId");
  EXPECT_FALSE(LockInStrictCoverage::fromJson(encoded));

  EXPECT_EQ(LockInDeletionWatch::fromJson(LockInDeletionWatch{12.5}.toJson()),
            LockInDeletionWatch{12.5});
  // An empty object is a valid watch equal to a default one, whereas a lastSeen of the wrong type
  // is refused.
  EXPECT_EQ(LockInDeletionWatch::fromJson(json::Json::object()), LockInDeletionWatch{});
  EXPECT_FALSE(LockInDeletionWatch::fromJson(json::Json{{"lastSeen", "soon"}}));
}

} // namespace
} // namespace qm
