/*
 * Pins the stored form of a web session row: which keys must be present, which may be absent, and
 * that saving and loading change nothing. The failure cases each damage one key of the minimal
 * valid object.
 */
#include "daemon/autotrack/WebAutoTrackSessionState.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

json::Json requiredOnly() {
  return {{"domain", "video.site"},
          {"sessionId", "w-1"},
          {"deviceId", "d-1"},
          {"openedAt", "2025-03-01T09:30:00Z"}};
}

TEST(WebAutoTrackSessionState, RequiredKeysOnlyRoundTripToTheSameKeys) {
  auto s = WebAutoTrackSessionState::fromJson(requiredOnly());
  // Each optional is tested for presence, so a flag wrongly read as false would fail here too.
  EXPECT_FALSE(s.lastHeartbeatSentAt || s.reblockEpoch || s.openToken || s.stopRequested ||
               s.holdCreated || s.adoptedOrphan || s.depletionClose);
  EXPECT_EQ(s.toJson(), requiredOnly());
}

TEST(WebAutoTrackSessionState, FullRecordRoundTrips) {
  // The values are positional, so a field inserted into the struct shifts them. The two false
  // flags check that a stored false does not come back as absent.
  WebAutoTrackSessionState s{"video.site", "w-1", "d-1", 1740821460, 1740821470, 1740821400, 9,
                             true,         false, true,  false};
  EXPECT_EQ(WebAutoTrackSessionState::fromJson(s.toJson()), s);
}

TEST(WebAutoTrackSessionState, MissingOpenedAtOrWrongTypeFails) {
  json::Json noOpenedAt = requiredOnly();
  noOpenedAt.erase("openedAt");
  EXPECT_THROW(WebAutoTrackSessionState::fromJson(noOpenedAt), json::DecodeError);
  json::Json badFlag = requiredOnly();
  badFlag["holdCreated"] = "yes";
  EXPECT_THROW(WebAutoTrackSessionState::fromJson(badFlag), json::DecodeError);
}

TEST(WebAutoTrackSessionState, RecordsDifferingInHeartbeatAreNotEqual) {
  auto a = WebAutoTrackSessionState::fromJson(requiredOnly());
  auto b = a;
  b.lastHeartbeatSentAt = 1740821500;
  EXPECT_NE(a, b);
}

} // namespace
} // namespace qm
