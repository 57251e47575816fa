/*
 * Checks decoding, encoding and the enforcesRules decision on states held in memory, with no files
 * involved. Decoding cases go through decodeTrusted, so they cover parsing, field types and the
 * version check together. The round trip feeds toJson's output back into the same decoder.
 */
#include "extension-support/FilterEnforcementState.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FilterEnforcementStateTest, DecodesVersionOneLeniently) {
  // Every other field keeps its default, so comparing with this state proves that null keys and
  // badly typed lease values leave no trace in the result.
  FilterEnforcementState versionOnly;
  versionOnly.schemaVersion = 1;
  FilterEnforcementState rules = versionOnly;
  rules.shouldBlock = true;
  rules.blockedDomains = {"blocked.test"};
  rules.enforce = false;
  rules.controlPlaneFloorHosts = {"api.quillmarch.test"};

  struct Case {
    const char *json;
    std::optional<FilterEnforcementState> expected;
  };
  // The two groups of bad types part here: a string for the lease time only drops the lease, while
  // a string for "enforce" or a number inside a list fails the whole decode. The unknown keys in
  // the fourth case are ignored.
  const Case cases[] = {
      {R"({"schemaVersion":1})", versionOnly},
      {R"({"schemaVersion":1,"shouldBlock":null,"enforce":null,"meteredDomains":null})",
       versionOnly},
      {R"({"schemaVersion":1,"leaseUntilUptimeNs":"12","leaseBootSessionUUID":["x"]})",
       versionOnly},
      {R"({"schemaVersion":1,"shouldBlock":true,"blockedDomains":["blocked.test"],
           "enforce":false,"controlPlaneFloorHosts":["api.quillmarch.test"],
           "writtenAt":"2026-01-01T00:00:00Z","resolvedIPs":{"a":["1.2.3.4"]}})",
       rules},
      {R"({"schemaVersion":2})", std::nullopt},
      {R"({"shouldBlock":true})", std::nullopt},
      {R"({"schemaVersion":"1"})", std::nullopt},
      {R"({"schemaVersion":1,"enforce":"no"})", std::nullopt},
      {R"({"schemaVersion":1,"controlPlaneFloorIPs":[1]})", std::nullopt},
      {R"({"schemaVersion":1,"blockedIPs":{}})", std::nullopt},
      {R"([1])", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FilterEnforcementState::decodeTrusted(c.json), c.expected) << c.json;
  }
}

TEST(FilterEnforcementStateTest, EncodesAndDecodesTheSameState) {
  // Each field is given a value other than its default, so a key lost while encoding or decoding
  // would make the final comparison fail.
  FilterEnforcementState state;
  state.schemaVersion = 1;
  state.shouldBlock = true;
  state.blockedDomains = {"a.test"};
  state.blockedIPs = {"192.0.2.1"};
  state.meteredIPPrefixes = {"198.51.100.0/24"};
  state.meteredDomains = {"m.test"};
  state.enforce = false;
  state.controlPlaneFloorHosts = {"f.test"};
  state.controlPlaneFloorIPs = {"203.0.113.9"};
  state.leaseBootSessionUUID = "boot";
  // The largest unsigned 64-bit value fits neither a signed 64-bit integer nor a double exactly,
  // so a detour through either would change it.
  state.leaseUntilUptimeNs = 18446744073709551615ULL;
  const auto json = state.toJson();
  // All eleven keys appear only because the version and both lease fields are set; without those
  // three there would be eight.
  EXPECT_EQ(json.size(), 11u);
  EXPECT_EQ(FilterEnforcementState::decodeTrusted(json::compact(json)), state);
}

TEST(FilterEnforcementStateTest, EnforcesRulesWhenSomethingIsToBeEnforced) {
  using Edit = void (*)(FilterEnforcementState &);
  struct Case {
    const char *name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    Edit edit;
    bool expected;
  };
  // Blocked lists and shouldBlock count only together, metered lists count alone, floor hosts
  // never count, and enforce off overrides the rest.
  const Case cases[] = {
      {"empty", [](FilterEnforcementState &) {}, false},
      {"blocked domains without shouldBlock",
       [](FilterEnforcementState &s) { s.blockedDomains = {"a.test"}; }, false},
      {"blocked domains with shouldBlock",
       [](FilterEnforcementState &s) {
         s.shouldBlock = true;
         s.blockedDomains = {"a.test"};
       },
       true},
      {"blocked IPs with shouldBlock",
       [](FilterEnforcementState &s) {
         s.shouldBlock = true;
         s.blockedIPs = {"192.0.2.1"};
       },
       true},
      {"shouldBlock without lists", [](FilterEnforcementState &s) { s.shouldBlock = true; }, false},
      {"metered prefixes only",
       [](FilterEnforcementState &s) { s.meteredIPPrefixes = {"10.0.0.0/8"}; }, true},
      {"metered domains only", [](FilterEnforcementState &s) { s.meteredDomains = {"m.test"}; },
       true},
      {"enforce off",
       [](FilterEnforcementState &s) {
         s.meteredDomains = {"m.test"};
         s.enforce = false;
       },
       false},
      {"floor only", [](FilterEnforcementState &s) { s.controlPlaneFloorHosts = {"f.test"}; },
       false},
  };
  for (const auto &c : cases) {
    // A new state for each case keeps one edit from leaking into the next.
    FilterEnforcementState state;
    c.edit(state);
    EXPECT_EQ(state.enforcesRules(), c.expected) << c.name;
  }
}

} // namespace
} // namespace qm
