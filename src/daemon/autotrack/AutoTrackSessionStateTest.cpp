/*
 * Checks the JSON form of a session record in both directions: what is written reads back equal,
 * absent optionals add no keys, and malformed records throw. The tests start from requiredOnly(),
 * the smallest valid record, and change single keys.
 */
#include "daemon/autotrack/AutoTrackSessionState.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

json::Json requiredOnly() {
  return {{"bundleId", "com.example.game"},
          {"sessionId", "s-1"},
          {"deviceId", "d-1"},
          {"openedAt", "2025-03-01T09:30:00Z"}};
}

TEST(AutoTrackSessionState, RequiredKeysOnlyRoundTripToTheSameKeys) {
  auto s = AutoTrackSessionState::fromJson(requiredOnly());
  // Tests presence, not value: an optional holding false would fail here too.
  EXPECT_FALSE(s.budgetEnd || s.reblockEpoch || s.openToken || s.closeConfirmed ||
               s.reblockedWhileRunning || s.adoptedOrphan);
  EXPECT_EQ(s.toJson(), requiredOnly());
}

TEST(AutoTrackSessionState, FullRecordRoundTrips) {
  // Filled by position, so the values follow the field order of the struct. The false shows that a
  // stored false is not mistaken for an absent field.
  AutoTrackSessionState s{"com.example.game", "s-1", "d-1", 1740821460, 1740821430,
                          1740821400,         42,    true,  false,      true};
  EXPECT_EQ(AutoTrackSessionState::fromJson(s.toJson()), s);
}

TEST(AutoTrackSessionState, BadRecordsFailToDecode) {
  struct Case {
    const char *name;
    const char *key;
    json::Json value; // null: remove the key
  };
  // Each case spoils one key, so the throw can only come from that key.
  const Case cases[] = {
      {"missing bundleId", "bundleId", nullptr},
      {"missing openedAt", "openedAt", nullptr},
      {"numeric sessionId", "sessionId", 7},
      {"fractional openedAt", "openedAt", "2025-03-01T09:30:00.5Z"},
      {"text openToken", "openToken", "42"},
      {"numeric closeConfirmed", "closeConfirmed", 1},
  };
  for (const auto &c : cases) {
    json::Json record = requiredOnly();
    if (c.value.is_null()) {
      record.erase(c.key);
    } else {
      record[c.key] = c.value;
    }
    EXPECT_THROW(AutoTrackSessionState::fromJson(record), json::DecodeError) << c.name;
  }
  // A value that is not an object must fail in the same way.
  EXPECT_THROW(AutoTrackSessionState::fromJson(json::Json::array()), json::DecodeError);
}

TEST(AutoTrackSessionState, NullOptionalIsAbsent) {
  json::Json record = requiredOnly();
  record["reblockEpoch"] = nullptr;
  record["unknownKey"] = "ignored";
  EXPECT_FALSE(AutoTrackSessionState::fromJson(record).reblockEpoch);
}

} // namespace
} // namespace qm
