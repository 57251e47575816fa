/*
 * Checks the text and JSON forms of observations, the identity used for queueing, and the two ways
 * to make an episode identifier. Most cases start from one observation with every optional field
 * set, then clear, erase or replace single fields, so a failure points at the field that was
 * touched.
 */
#include "lock-in/LockInObservation.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace qm {
namespace {

// Each optional field, including the account's user id, is set here, so a field lost in encoding
// or decoding breaks the equality checks.
LockInObservation fullObservation() {
  LockInObservation o;
  o.episodeId = "5b0e1c9a-7d1f-4a57-9f3e-2c1d0b9a8e7f";
  o.control = LockInControl::contentFilter;
  o.kind = LockInKind::offOpen;
  o.reason = "filter disabled";
  o.bootSessionUUID = "boot-1";
  // The largest signed 64-bit value is about 9.22e18, so 18e18 fits only when the reading stays
  // unsigned throughout.
  o.atNs = 18'000'000'000'000'000'000ULL; // beyond the signed range
  o.startNs = 5;
  o.deviceId = "device-7";
  o.account = LockInAccount{"ba7816bf8f01cfea", "user-3"};
  o.awakeMs = 1234;
  return o;
}

TEST(LockInControlKindTest, RawValuesRoundTripAndOthersGiveNothing) {
  EXPECT_EQ(rawValue(LockInControl::blockingService), "blocking_service");
  EXPECT_EQ(rawValue(LockInControl::contentFilter), "content_filter");
  EXPECT_EQ(rawValue(LockInKind::offOpen), "off_open");
  EXPECT_EQ(rawValue(LockInKind::offClose), "off_close");
  EXPECT_EQ(rawValue(LockInKind::on), "on");
  EXPECT_EQ(allLockInControls[0], LockInControl::blockingService);
  EXPECT_EQ(allLockInControls[1], LockInControl::contentFilter);
  for (LockInControl control : allLockInControls) {
    EXPECT_EQ(lockInControlFromRawValue(rawValue(control)), control);
  }
  for (LockInKind kind : allLockInKinds) {
    EXPECT_EQ(lockInKindFromRawValue(rawValue(kind)), kind);
  }
  // Matching is exact: other letter case, a trailing space, a mere prefix such as "off" and the
  // empty string must all fail in both decoders.
  for (const char *other : {"", "Blocking_Service", "blocking_service ", "off", "ON"}) {
    EXPECT_FALSE(lockInControlFromRawValue(other)) << other;
    EXPECT_FALSE(lockInKindFromRawValue(other)) << other;
  }
}

TEST(LockInObservationTest, JsonRoundTripWithAndWithoutOptionalFields) {
  const LockInObservation full = fullObservation();
  const json::Json fullJson = full.toJson();
  EXPECT_EQ(fullJson["control"], "content_filter");
  EXPECT_EQ(fullJson["kind"], "off_open");
  EXPECT_EQ(fullJson["account"]["userId"], "user-3");
  EXPECT_EQ(LockInObservation::fromJson(fullJson), full);
  // Through text as well, so the unsigned reading survives serialisation.
  EXPECT_EQ(LockInObservation::fromJson(*json::parse(json::compact(fullJson))), full);

  LockInObservation bare = full;
  bare.reason.reset();
  bare.startNs.reset();
  bare.awakeMs.reset();
  bare.account.userId.reset();
  const json::Json bareJson = bare.toJson();
  for (const char *key : {"reason", "startNs", "awakeMs"}) {
    EXPECT_FALSE(bareJson.contains(key)) << key;
  }
  EXPECT_FALSE(bareJson["account"].contains("userId"));
  EXPECT_EQ(LockInObservation::fromJson(bareJson), bare);

  // An explicit null in an optional field decodes like an absent key. A required field does not
  // get this leniency, as the deviceId case in the next test shows.
  json::Json withNulls = bareJson;
  withNulls["reason"] = nullptr;
  withNulls["awakeMs"] = nullptr;
  EXPECT_EQ(LockInObservation::fromJson(withNulls), bare);
}

TEST(LockInObservationTest, DecodingFailsOnMissingKeyWrongTypeOrUnknownRawValue) {
  const json::Json good = fullObservation().toJson();
  for (const char *key :
       {"episodeId", "control", "kind", "bootSessionUUID", "atNs", "deviceId", "account"}) {
    json::Json object = good;
    object.erase(key);
    // The copy is made afresh for each key, so exactly one required key is absent at a time.
    EXPECT_FALSE(LockInObservation::fromJson(object)) << "without " << key;
  }
  struct Case {
    const char *key;
    json::Json value;
  };
  // Each entry spoils one field of a good object. Numbers must be integers of the right sign and
  // not text, and startNs and awakeMs show that an optional field of the wrong type fails the
  // whole decode instead of being skipped.
  const std::vector<Case> bad = {
      {"kind", "off"},
      {"kind", "OFF_OPEN"},
      {"control", "firewall"},
      {"atNs", -1},
      {"atNs", "12"},
      {"atNs", 1.5},
      {"startNs", -3},
      {"awakeMs", "10"},
      {"deviceId", nullptr},
      {"account", json::Json::object()},
      {"account", "ba7816bf8f01cfea"},
  };
  for (const Case &c : bad) {
    json::Json object = good;
    object[c.key] = c.value;
    EXPECT_FALSE(LockInObservation::fromJson(object)) << c.key << " = " << c.value.dump();
  }
  EXPECT_FALSE(LockInObservation::fromJson(json::Json::array()));
}

TEST(LockInObservationTest, KeyIsEpisodeAndKind) {
  LockInObservation open = fullObservation();
  LockInObservation close = open;
  close.kind = LockInKind::offClose;
  LockInObservation otherEpisode = open;
  otherEpisode.episodeId = "other";
  // A later reading from another boot still has the same key, which is what lets the queue merge
  // it with the waiting one.
  LockInObservation laterOpen = open;
  laterOpen.atNs += 1;
  laterOpen.bootSessionUUID = "boot-2";

  EXPECT_NE(open.key(), close.key());
  EXPECT_NE(open.key(), otherEpisode.key());
  EXPECT_EQ(open.key(), laterOpen.key());
  // Three keys go in, but open and laterOpen are equal, so two remain; this needs std::hash to
  // agree with operator==.
  const std::unordered_set<LockInObservation::Key> keys{open.key(), close.key(), laterOpen.key()};
  EXPECT_EQ(keys.size(), 2u);
}

TEST(LockInObservationTest, SeededEpisodeIdIsDeterministicUuidText) {
  // The plain SHA-256 of "abc" has cfea and 4141 where this text has 5fea and 8141; only the
  // version and variant bits differ.
  EXPECT_EQ(LockInObservation::episodeIdFromSeed("abc"), "ba7816bf-8f01-5fea-8141-40de5dae2223");
  for (const char *seed : {"", "lease_hole|boot|123", "x", "lease_hole|boot|124"}) {
    const std::string id = LockInObservation::episodeIdFromSeed(seed);
    EXPECT_EQ(id, LockInObservation::episodeIdFromSeed(seed));
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '5') << id;
    // Index 19 starts the fourth group. Its top two bits are fixed to 10, which leaves only the
    // hex digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_NE(LockInObservation::episodeIdFromSeed("lease_hole|boot|123"),
            LockInObservation::episodeIdFromSeed("lease_hole|boot|124"));
}

TEST(LockInObservationTest, RandomEpisodeIdIsLowerCaseVersion4) {
  const std::string a = LockInObservation::randomEpisodeId();
  const std::string b = LockInObservation::randomEpisodeId();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  for (char c : a) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << a;
  }
}

} // namespace
} // namespace qm
