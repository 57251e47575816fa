/*
 * Pins how a frame from the backend becomes a BlockingStateData and how it is written back. The
 * member tests start from one small valid frame, change a single key and decode it with fromJson,
 * so a failure points at that key. Raw text goes through decode, which parses first. The last test
 * feeds the output of toJson back into fromJson and compares the two structs as wholes.
 */
#include "daemon/backend/BlockingStateData.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qm {
namespace {

using json::Json;

// Holds no optional key, so a test can add one key and blame the result on it. Empty lists are
// written as Json::array() because bare empty braces would not make a JSON array.
Json minimalFrame() {
  return Json{{"should_block", true},
              {"energy", 12.5},
              {"web_blocking_enabled", false},
              {"blocked_domains", {"a.example"}},
              {"blocked_apps", Json::array()},
              {"auto_track_domains", Json::array()},
              {"auto_track_apps", {"com.example.app"}}};
}

TEST(BlockingStateDataTest, MinimalFrameTakesTheDefaults) {
  auto decoded = BlockingStateData::fromJson(minimalFrame());
  ASSERT_TRUE(std::holds_alternative<BlockingStateData>(decoded));
  // Comparing the whole struct also checks the members nobody sets here: coinsEnabled must stay
  // true, cooldownSeconds 0 and the optionals empty.
  BlockingStateData expected;
  expected.shouldBlock = true;
  expected.energy = 12.5;
  expected.blockedDomains = {"a.example"};
  expected.autoTrackApps = {"com.example.app"};
  EXPECT_EQ(std::get<BlockingStateData>(decoded), expected);
}

// Each row changes one key of the minimal frame (a null Json erases it when
// `erase` is set) and says whether the frame still decodes and what it holds.
TEST(BlockingStateDataTest, MemberRules) {
  // `value` is not used for the change when `erase` is set, and `check` runs only for rows that
  // decode, so failing rows can pass `any`.
  struct Case {
    const char *key;
    Json value;
    bool erase;
    bool decodes;
    std::function<bool(const BlockingStateData &)> check;
  };
  auto any = [](const BlockingStateData &) { return true; };
  // Members differ in how strict they are. A "cooldown_seconds" of "30" or 2.5 falls back to 0 and
  // the frame survives, while a "user_id" of "42" or 4.5 fails the whole frame. Null counts as
  // absent for "metered_should_serve" and gives the default for "coins_enabled", but fails
  // "should_block". The "state_gen" value is 2^53 + 1, which a double cannot hold, so a reader
  // that went through double would return a different number.
  const Case cases[] = {
      {"should_block", nullptr, true, false, any},
      {"should_block", nullptr, false, false, any},
      {"should_block", "true", false, false, any},
      {"energy", 3, false, true, [](const auto &d) { return d.energy == 3; }},
      {"energy", "3", false, false, any},
      {"web_blocking_enabled", nullptr, true, false, any},
      {"coins_enabled", nullptr, false, true, [](const auto &d) { return d.coinsEnabled; }},
      {"coins_enabled", false, false, true, [](const auto &d) { return !d.coinsEnabled; }},
      {"coins_enabled", "no", false, false, any},
      {"cooldown_seconds", "30", false, true, [](const auto &d) { return d.cooldownSeconds == 0; }},
      {"cooldown_seconds", 2.5, false, true, [](const auto &d) { return d.cooldownSeconds == 0; }},
      {"cooldown_seconds", 30, false, true, [](const auto &d) { return d.cooldownSeconds == 30; }},
      {"blocked_apps", nullptr, true, false, any},
      {"blocked_apps", Json::array({1}), false, false, any},
      {"blocked_apps", Json::array(), false, true,
       [](const auto &d) { return d.blockedApps.empty(); }},
      {"user_id", "42", false, false, any},
      {"user_id", 42, false, true, [](const auto &d) { return d.userId == 42; }},
      {"user_id", 4.5, false, false, any},
      {"energy_rate", -0.25, false, true, [](const auto &d) { return d.energyRate == -0.25; }},
      {"energy_base_time", 5, false, false, any},
      {"state_gen", 9007199254740993LL, false, true,
       [](const auto &d) { return d.stateGen == 9007199254740993LL; }},
      {"situation_active_list_ids", Json::array({3, 4}), false, true,
       [](const auto &d) {
         // An empty optional never equals a vector, so this also proves that the member is
         // present.
         return d.situationActiveListIds == std::vector<std::int64_t>{3, 4};
       }},
      {"metered_should_serve", nullptr, false, true,
       [](const auto &d) { return !d.meteredShouldServe; }},
      {"device_blocked_apps", "x", false, false, any},
      {"block_reason", "Focus", false, true,
       [](const auto &d) { return d.display.blockReason == "Focus"; }},
      {"active_task_earn_rate", "fast", false, false, any},
      {"unknown_key", Json::object({{"x", 1}}), false, true, any},
      {"active_sessions", "none", false, false, any},
      {"active_sessions", Json::array({1}), false, false, any},
      {"active_sessions", Json::array({{{"id", 17}}}), false, true,
       [](const auto &d) { return d.activeSessions->at(0).id == "17"; }},
      {"active_sessions", Json::array({{{"id", "s-1"}, {"device_id", "d"}, {"is_web", true}}}),
       false, true,
       [](const auto &d) {
         // Comparing an optional with a value is true only when it holds that value, so absent
         // members fail here.
         const auto &s = d.activeSessions->at(0);
         return s.id == "s-1" && s.deviceId == "d" && s.isWeb == true;
       }},
      {"active_sessions",
       Json::array({{{"id", true}, {"reblock_requested", "yes"}, {"daemon_owned", 1}}}), false,
       true,
       [](const auto &d) {
         // Inside a session these three members read as absent when their type is wrong, and the
         // frame still decodes. The last two rows show the opposite for "is_web" and
         // "auto_track_until_epoch", where a wrong type fails the frame. A numeric id is accepted
         // as text: 17 becomes "17".
         const auto &s = d.activeSessions->at(0);
         return !s.id && !s.reblockRequested && !s.daemonOwned;
       }},
      {"active_sessions", Json::array({{{"is_web", "yes"}}}), false, false, any},
      {"active_sessions", Json::array({{{"auto_track_until_epoch", "soon"}}}), false, false, any},
  };
  for (const auto &c : cases) {
    // All rows share the same assertion lines, so the trace is what names the failing row.
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump() + (c.erase ? " (erased)" : ""));
    Json frame = minimalFrame();
    // Erasing a key and setting it to null are separate cases: after a null the key is still in
    // the frame.
    if (c.erase) {
      frame.erase(c.key);
    } else {
      frame[c.key] = c.value;
    }
    const auto decoded = BlockingStateData::fromJson(frame);
    // The message operand is evaluated only on a mismatch. If the row should decode, the variant
    // then holds a DecodeFailure, so the std::get is valid. Being an ASSERT, it also protects the
    // std::get below.
    ASSERT_EQ(std::holds_alternative<BlockingStateData>(decoded), c.decodes)
        << (c.decodes ? std::get<DecodeFailure>(decoded).message : "decoded");
    if (c.decodes) {
      EXPECT_TRUE(c.check(std::get<BlockingStateData>(decoded)));
    }
  }
}

TEST(BlockingStateDataTest, BytesThatAreNotAnObjectFail) {
  // "[]" and "null" are valid JSON but not objects; the last text is an object cut off before its
  // closing brace.
  for (const char *bytes : {"", "not json", "[]", "null", "{\"should_block\":true"}) {
    EXPECT_TRUE(std::holds_alternative<DecodeFailure>(BlockingStateData::decode(bytes))) << bytes;
  }
}

TEST(BlockingStateDataTest, ToJsonRoundTrips) {
  // The added keys carry values other than the defaults, because a member left at its default
  // would compare equal even if toJson dropped it.
  Json frame = minimalFrame();
  frame["energy_base_time"] = "2025-03-01T09:30:00.250Z";
  frame["active_sessions"] = Json::array({{{"id", "7"}, {"tracked_ref", "example.com"}}});
  frame["active_task_title"] = "Write";
  frame["situation_metered_apps"] = Json::array({"x"});
  const auto first = std::get<BlockingStateData>(BlockingStateData::fromJson(frame));
  // Structs are compared instead of JSON, since toJson may write defaulted members that the input
  // frame never had.
  const auto second = std::get<BlockingStateData>(BlockingStateData::fromJson(first.toJson()));
  EXPECT_EQ(first, second);
}

} // namespace
} // namespace qm
