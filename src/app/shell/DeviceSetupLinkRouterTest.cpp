/*
 * Tests the message parser on its own, then the router through whole exchanges of parking, taking
 * and acknowledging. The fixture supplies a clock the tests move by hand and tokens that count up,
 * so ages and answers are exact and nothing waits. The inbox is read directly where the answer,
 * null in many cases, cannot show whether the link was kept.
 */
#include "app/shell/DeviceSetupLinkRouter.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using nlohmann::json;

TEST(DeviceSetupLinks, MessageParsing) {
  const std::string token = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_TRUE(std::holds_alternative<DeviceSetupMessage::Take>(
      parseDeviceSetupMessage({{"type", "take_pending_navigation"}})));
  const auto ack = parseDeviceSetupMessage({{"type", "ack_navigation"}, {"token", token}});
  ASSERT_TRUE(std::holds_alternative<DeviceSetupMessage::Acknowledge>(ack));
  EXPECT_EQ(std::get<DeviceSetupMessage::Acknowledge>(ack).token, token);
  // Covers a body that is no object, a type that is not text, a token that is missing, malformed
  // or not text, and an unknown type.
  const json invalid[] = {json::array(),
                          "take_pending_navigation",
                          {{"type", 1}},
                          {{"type", "ack_navigation"}},
                          {{"type", "ack_navigation"}, {"token", "not-a-uuid"}},
                          {{"type", "ack_navigation"}, {"token", 7}},
                          {{"type", "navigate"}}};
  for (const json &body : invalid) {
    EXPECT_TRUE(std::holds_alternative<DeviceSetupMessage::Invalid>(parseDeviceSetupMessage(body)))
        << body.dump();
  }
}

// GoogleTest makes a new fixture for each test, so the clock starts at 1000 and the first token
// ends in 1 every time.
struct RouterFixture : ::testing::Test {
  double clock = 1000;
  int minted = 0;
  // The lambda reads the member at each call, so adding to clock ages a link that is already
  // parked.
  DeviceSetupLinkRouter router{[this] { return clock; },
                               [this] {
                                 ++minted;
                                 // Eleven zeros and one digit make the last group of twelve. From
                                 // the tenth token on the text would be too long for a UUID, and
                                 // its acknowledgement would be invalid.
                                 return std::string("aaaaaaaa-bbbb-4ccc-8ddd-00000000000") +
                                        std::to_string(minted);
                               }};
  const json take = {{"type", "take_pending_navigation"}};
  json ack(const std::string &token) { return {{"type", "ack_navigation"}, {"token", token}}; }
};

TEST_F(RouterFixture, TakeTwiceThenAcknowledge) {
  router.park();
  const json expected = {{"target", "device-setup"},
                         {"token", "aaaaaaaa-bbbb-4ccc-8ddd-000000000001"}};
  EXPECT_EQ(router.handleScriptMessage(take, true), expected);
  clock += 60;
  // The second take, 60 s later, gets the same token: taking neither removes the link nor makes a
  // new one.
  EXPECT_EQ(router.handleScriptMessage(take, true), expected);
  // Another well-formed token, and the same one in other letter case, leave it.
  EXPECT_TRUE(
      router.handleScriptMessage(ack("AAAAAAAA-BBBB-4CCC-8DDD-000000000001"), true).is_null());
  EXPECT_TRUE(
      router.handleScriptMessage(ack("aaaaaaaa-bbbb-4ccc-8ddd-000000000009"), true).is_null());
  // The link is fresh here, so only its exact token may clear it.
  EXPECT_TRUE(router.inbox().pending);
  EXPECT_TRUE(
      router.handleScriptMessage(ack("aaaaaaaa-bbbb-4ccc-8ddd-000000000001"), true).is_null());
  EXPECT_FALSE(router.inbox().pending);
  EXPECT_TRUE(router.handleScriptMessage(take, true).is_null());
}

TEST_F(RouterFixture, LinksAgeOutAfter120Seconds) {
  router.park();
  // The age is now exactly 120 s, the last moment a link is given out; one second more and the
  // take clears it.
  clock += 120;
  EXPECT_FALSE(router.handleScriptMessage(take, true).is_null());
  clock += 1;
  EXPECT_TRUE(router.handleScriptMessage(take, true).is_null());
  EXPECT_FALSE(router.inbox().pending);

  // A stale link is cleared by any acknowledgement, not by a malformed one.
  router.park();
  clock += 121;
  // A malformed token makes the whole message invalid, and the router then returns before it looks
  // at the link's age.
  router.handleScriptMessage(ack("not-a-uuid"), true);
  // inbox() only looks; freshPending() here would clear the stale link and spoil the check.
  EXPECT_TRUE(router.inbox().pending);
  router.handleScriptMessage(ack("aaaaaaaa-bbbb-4ccc-8ddd-000000000009"), true);
  EXPECT_FALSE(router.inbox().pending);
}

TEST_F(RouterFixture, UntrustedSendersGetNothing) {
  router.park();
  // A copy, not a reference, so the comparison at the end can show a change.
  const auto before = router.inbox();
  EXPECT_TRUE(router.handleScriptMessage(take, false).is_null());
  EXPECT_TRUE(router.handleScriptMessage(ack(before.pending->token), false).is_null());
  EXPECT_EQ(router.inbox(), before);
}

// The second park makes the second token, and that is the one the page gets.
TEST_F(RouterFixture, ANewerLinkReplacesTheOlder) {
  router.park();
  router.park();
  EXPECT_EQ(router.handleScriptMessage(take, true)["token"],
            "aaaaaaaa-bbbb-4ccc-8ddd-000000000002");
}

TEST(DeviceSetupLinks, DefaultTokensAreUuids) {
  EXPECT_TRUE(isUuidText(DeviceSetupLinkRouter::defaultMakeToken()));
  EXPECT_NE(DeviceSetupLinkRouter::defaultMakeToken(), DeviceSetupLinkRouter::defaultMakeToken());
}

} // namespace
} // namespace qm
