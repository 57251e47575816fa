/*
 * Checks the parsing and ordering of dotted versions, and the launch policy's two answers: what to
 * decide at launch and whether an activation request is needed. Each test walks a table of cases,
 * and the policy tests build their filter readings with the small helpers records and active.
 */
#include "app/health/ExtensionVersionOrder.h"
#include "app/health/LaunchFilterActivationPolicy.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Decision = LaunchFilterActivationPolicy::Decision;
using Fresh = FilterHealth::FreshProperties;
using Record = FilterHealth::ExtensionRecord;

TEST(ExtensionVersionOrderTest, ParsesDigitsOnlyWithin64Bits) {
  using List = std::vector<std::int64_t>;
  // 9223372036854775807 is the largest part that fits; one more gives nullopt for the whole text,
  // not a clipped number.
  const struct {
    const char *text;
    std::optional<List> parsed;
  } cases[] = {
      {"1.2.0", List{1, 2, 0}},
      {"9223372036854775807", List{INT64_MAX}},
      {"", std::nullopt},
      {"1..2", std::nullopt},
      {"1.-2", std::nullopt},
      {"1.2.", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1.a", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1.99999999999999999999", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ExtensionVersionOrder::parse(c.text), c.parsed) << c.text;
  }
}

TEST(ExtensionVersionOrderTest, Compares) {
  const struct {
    const char *a;
    const char *b;
    int order;
  } cases[] = {
      {"1.2", "1.2.0", 0}, {"1.10", "1.9", 1}, {"1.9", "1.10", -1},
      {"1.a", "2", 0},     {"2", "", 0},       {"1.2.0.1", "1.2", 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ExtensionVersionOrder::compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

Fresh records(std::vector<Record> list) { return {Fresh::Kind::records, std::move(list)}; }
Record active(std::string shortVersion, std::string build) {
  return {true, false, false, std::move(shortVersion), std::move(build)};
}

TEST(LaunchFilterActivationPolicyTest, DecidesAtLaunch) {
  const Record waiting{false, true, false, {}, {}};
  // An earlier submission wins even over an active copy, and a reading that is missing or not
  // fresh only postpones the decision. A waiting copy alone is skipped, but an active copy beside
  // it is enough to submit.
  const struct {
    Fresh fresh;
    bool submitted;
    Decision decision;
  } cases[] = {
      {records({active("1", "1")}), true, Decision::alreadySubmitted},
      {{Fresh::Kind::notFresh, {}}, false, Decision::retryLater},
      {{Fresh::Kind::neverRead, {}}, false, Decision::retryLater},
      {records({waiting}), false, Decision::skip},
      {records({}), false, Decision::skip},
      {records({waiting, active("1", "1")}), false, Decision::submit},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LaunchFilterActivationPolicy::decide(c.fresh, c.submitted), c.decision);
  }
}

TEST(LaunchFilterActivationPolicyTest, RequestNeededUnlessARunningCopyIsCurrent) {
  const ExtensionVersionOrder::Version bundled{"1.2", "40"};
  // Carries the same versions as the bundled filter, so a request is needed only because this copy
  // is not running.
  const Record dormantSame{false, false, false, "1.2", "40"};
  const struct {
    const char *name;
    Fresh fresh;
    std::optional<ExtensionVersionOrder::Version> bundled;
    bool needed;
  } cases[] = {
      {"same", records({active("1.2", "40")}), bundled, false},
      {"newer short", records({active("1.3", "1")}), bundled, false},
      {"older build", records({active("1.2", "39")}), bundled, true},
      {"older short", records({active("1.1", "99")}), bundled, true},
      {"older then same", records({active("1.1", "1"), active("1.2", "41")}), bundled, false},
      {"unparsable short compares builds", records({active("x", "40")}), bundled, false},
      {"unparsable short, older build", records({active("x", "39")}), bundled, true},
      {"only dormant", records({dormantSame}), bundled, true},
      {"no bundled version", records({active("1.2", "40")}), std::nullopt, true},
      {"not fresh", {Fresh::Kind::notFresh, {}}, bundled, true},
      {"empty", records({}), bundled, true},
  };
  // One current running copy is enough: with 1.1 build 1 and 1.2 build 41 installed against 1.2
  // build 40, no request is needed.
  for (const auto &c : cases) {
    EXPECT_EQ(LaunchFilterActivationPolicy::needsActivationRequest(c.fresh, c.bundled), c.needed)
        << c.name;
  }
}

} // namespace
} // namespace qm
