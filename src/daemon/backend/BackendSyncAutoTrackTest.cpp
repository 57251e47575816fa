/*
 * Checks the auto-track calls of BackendSync against a fake backend: the bodies they send, and how
 * answers become results, errors and log lines. The answer tests walk through tables in which a
 * row queues one reply, makes one call and compares the outcome, so replies and calls must stay
 * paired. The fake backend and the captured log lines come from the fixture and carry over from
 * row to row within a test. The last test needs neither, since it calls a static reader directly.
 */
#include "daemon/backend/BackendSync.h"
#include "daemon/backend/BackendSyncTestFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qm {
namespace {

using fakes::FakeReply;
using json::Json;
using testing::BackendSyncTest;
using testing::isBadResponse;
using testing::isDecodeFailure;
using testing::syncError;

// Spelled out here and not taken from AutoTrackAnswers, so a path changed there makes these tests
// fail.
constexpr const char *openPath = "/tasks/auto-track/";
constexpr const char *heartbeatPath = "/tasks/auto-track/heartbeat/";

TEST_F(BackendSyncTest, AutoTrackRequestsCarryExactlyTheirMembers) {
  // The results of the three calls are ignored; what counts is the requests the fake backend
  // recorded.
  backend.on("POST", openPath, FakeReply::json({{"session_id", "s"}}));
  client().autoTrackOpen("com.example.Game", 0, "req-1", "tok");
  client().autoTrackOpen("com.example.Game", 0, "", "tok");
  client().autoTrackOpenWeb("video.example", 0, "tok");
  const auto sent = backend.requestsTo(openPath);
  // Must be an ASSERT: with fewer requests the indexes below would read past the end.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto &request : sent) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Token tok");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
  // Whole objects are compared, so an extra member fails the test just as a missing one does.
  EXPECT_EQ(json::parse(sent[0].body), (Json{{"app", "com.example.Game"},
                                             {"duration_seconds", 0},
                                             {"platform", "macos"},
                                             {"open_request_id", "req-1"}}));
  // An empty request id must leave the member out, not send it as an empty string.
  EXPECT_EQ(json::parse(sent[1].body),
            (Json{{"app", "com.example.Game"}, {"duration_seconds", 0}, {"platform", "macos"}}));
  EXPECT_EQ(json::parse(sent[2].body),
            (Json{{"domain", "video.example"}, {"duration_seconds", 0}}));

  // Only builds the path and body; nothing is sent.
  const auto close = BackendSync::autoTrackCloseRequest("s-9", 1767000000.25);
  EXPECT_EQ(close.path, "/tasks/auto-track/close/");
  EXPECT_EQ(close.body, (Json{{"session_id", "s-9"},
                              {"reshield_at_epoch", 1767000000.25},
                              {"reason", "device_confirmed"}}));
  // Writes the body to text and reads it back to show that the fraction survives. 0.25 has an
  // exact binary form, so comparing for equality is sound.
  EXPECT_EQ(json::parse(json::compact(close.body))->at("reshield_at_epoch").get<double>(),
            1767000000.25);
}

TEST_F(BackendSyncTest, AppOpenAnswers) {
  struct Case {
    const char *name;
    FakeReply reply;
    std::function<bool(const BackendResult<AutoTrackOpenResult> &)> expected;
  };
  // Builds the check for a refused row. The inner lambda captures by value because it outlives
  // this call, and references to reason and cap would dangle.
  auto refused = [](std::optional<std::string> reason, bool cap) {
    return [=](const BackendResult<AutoTrackOpenResult> &r) {
      const auto *e = syncError(r);
      return e && *e == SyncError::openRefused(AutoTrackOpenRefusal{reason, cap});
    };
  };
  AutoTrackOpenResult full;
  full.sessionId = "s1";
  full.autoTrackUntilEpoch = 1767000300.5;
  // The reply says 41.9: a fractional number is accepted and cut down to 41.
  full.stateGen = 41;
  full.ended = false;
  full.enforcementGen = 7;
  const Case cases[] = {
      {"session with every app member; web-only members ignored",
       FakeReply::json({{"session_id", "s1"},
                        {"auto_track_until_epoch", 1767000300.5},
                        {"state_gen", 41.9},
                        {"ended", false},
                        {"enforcement_gen", 7},
                        {"should_block", true},
                        {"close_reason", "budget"}}),
       [&](const auto &r) {
         // get_if comes first because std::get<0> throws when the result holds an error.
         return std::get_if<AutoTrackOpenResult>(&r) && std::get<0>(r) == full;
       }},
      {"wrong types and huge numbers are absent",
       FakeReply::json({{"session_id", "s1"},
                        {"auto_track_until_epoch", "soon"},
                        {"state_gen", 1e30},
                        {"ended", 1},
                        {"enforcement_gen", -1e300}}),
       [](const auto &r) {
         // Only the session id is left: 1e30 and -1e300 do not fit in 64 bits, 1 is not a bool and
         // "soon" is not a number. None of them makes the open fail.
         AutoTrackOpenResult bare;
         bare.sessionId = "s1";
         return std::get_if<AutoTrackOpenResult>(&r) && std::get<0>(r) == bare;
       }},
      {"refused at the daily cap",
       FakeReply::json({{"refused", "daily cap"}, {"daily_cap_reached", true}}),
       refused("daily cap", true)},
      {"a number is not a session id", FakeReply::json({{"session_id", 12}}),
       refused(std::nullopt, false)},
      {"cap flag of another type", FakeReply::json({{"refused", 3}, {"daily_cap_reached", "yes"}}),
       refused(std::nullopt, false)},
      {"JSON but not an object", FakeReply::json(Json::array()),
       [](const auto &r) { return isBadResponse(r, -1); }},
      {"not JSON", FakeReply::text("<html>", 200),
       [](const auto &r) { return isDecodeFailure(r); }},
      {"empty 204", FakeReply::text("", 204), [](const auto &r) { return isDecodeFailure(r); }},
      {"server error", FakeReply::text("down", 503),
       [](const auto &r) { return isBadResponse(r, 503); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Queued right before its call, so a row gets its own reply although the rows share one path.
    backend.enqueue("POST", openPath, c.reply);
    EXPECT_TRUE(c.expected(client().autoTrackOpen("com.example.Game", 0, "r", "tok")));
  }
  // Checked once after the loop: of all the rows only the 503 writes a line. Refusals and
  // unreadable 2xx bodies are returned to the caller without one.
  EXPECT_EQ(loggedLines(), std::vector<std::string>{"POST /tasks/auto-track/ HTTP 503: down"});
}

TEST_F(BackendSyncTest, WebOpenAnswers) {
  using Refused = AutoTrackWebOpenOutcome::Refused;
  const Json session = {{"id", "s0"}, {"device_id", "d"}, {"is_web", true}};
  struct Case {
    const char *name;
    Json body;
    AutoTrackWebOpenOutcome expected;
  };
  AutoTrackOpenResult rich;
  rich.sessionId = "s1";
  // Built with fromJson() and not by hand, so the row shows that the session arrives whole and
  // leaves the reading of its members to fromJson().
  rich.activeSessions = std::vector{BlockingStateData::ActiveSession::fromJson(session)};
  rich.shouldBlock = false;
  rich.meteredShouldServe = std::vector<std::string>{"video.example"};
  rich.closeReason = "stopped";
  // The expected value when the web members are malformed: they become absent, and the open still
  // succeeds.
  AutoTrackOpenResult bare;
  bare.sessionId = "s1";
  // Lists are dropped whole and not filtered: ["a", 1] leaves meteredShouldServe absent, and one
  // bad session discards the good one beside it. Refused has no member for the cap flag, so
  // daily_cap_reached leaves no trace in the expected value.
  const Case cases[] = {
      {"web members read",
       {{"session_id", "s1"},
        {"active_sessions", Json::array({session})},
        {"should_block", false},
        {"metered_should_serve", {"video.example"}},
        {"close_reason", "stopped"}},
       {rich}},
      {"sessions as a string, a bad session, mixed list, empty reason",
       {{"session_id", "s1"},
        {"active_sessions", "none"},
        {"metered_should_serve", Json::array({"a", 1})},
        {"close_reason", ""}},
       {bare}},
      {"one bad session drops the list",
       {{"session_id", "s1"}, {"active_sessions", Json::array({session, 5})}},
       {bare}},
      {"refused",
       {{"refused", "daily cap"}, {"daily_cap_reached", true}},
       {Refused{std::nullopt, "daily cap"}}},
      {"refused with a block", {{"should_block", true}}, {Refused{true, std::nullopt}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    backend.enqueue("POST", openPath, FakeReply::json(c.body));
    const auto result = client().autoTrackOpenWeb("video.example", 0, "tok");
    // Holds for the refused rows too, since a web refusal is a value. An error here would make the
    // std::get below throw.
    ASSERT_TRUE(std::holds_alternative<AutoTrackWebOpenOutcome>(result));
    EXPECT_EQ(std::get<AutoTrackWebOpenOutcome>(result), c.expected);
  }
  // The outer type still matters: an array is an error with -1, and not a refusal with empty
  // members.
  backend.enqueue("POST", openPath, FakeReply::json(Json::array()));
  EXPECT_TRUE(isBadResponse(client().autoTrackOpenWeb("video.example", 0, "tok"), -1));
}

TEST_F(BackendSyncTest, WebHeartbeatAnswers) {
  struct Case {
    const char *name;
    FakeReply reply;
    std::optional<WebHeartbeatOutcome> expected; // nullopt: badResponse with the status
    std::vector<std::string> lines;
  };
  const std::string line404 =
      "POST /tasks/auto-track/heartbeat/ HTTP 404: session=s1 close_reason=";
  // In the row with a line break the outcome keeps the real one while the log shows a backslash
  // and an n, so the escaping must not reach the caller.
  const Case cases[] = {
      {"alive", FakeReply::text("", 200), WebHeartbeatOutcome::alive(), {}},
      {"alive, body not read", FakeReply::text("<html>", 204), WebHeartbeatOutcome::alive(), {}},
      {"ended with a reason",
       FakeReply::json({{"close_reason", "budget"}}, 404),
       WebHeartbeatOutcome::endedWith("budget"),
       {line404 + "budget"}},
      {"ended without a body",
       FakeReply::text("", 404),
       WebHeartbeatOutcome::endedWith({}),
       {line404 + "none"}},
      {"a reason cannot forge a line",
       FakeReply::json({{"close_reason", "x\nSync OK"}}, 404),
       WebHeartbeatOutcome::endedWith("x\nSync OK"),
       {line404 + "x\\nSync OK"}},
      {"gone",
       FakeReply::text("gone", 410),
       std::nullopt,
       {"POST /tasks/auto-track/heartbeat/ HTTP 410: gone"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The captured lines pile up over the test, and each row compares the complete list, so it has
    // to start empty.
    clearLines();
    backend.enqueue("POST", heartbeatPath, c.reply);
    const auto result = client().autoTrackHeartbeatWeb("s1", "tok");
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<WebHeartbeatOutcome>(result));
      EXPECT_EQ(std::get<WebHeartbeatOutcome>(result), *c.expected);
    } else {
      // The status expected is the one the row's reply carries, so the 410 has to come back as
      // 410.
      EXPECT_TRUE(isBadResponse(result, c.reply.status));
    }
    EXPECT_EQ(loggedLines(), c.lines);
  }
  // The rows all send the same session id, so looking at the first request is enough.
  EXPECT_EQ(json::parse(backend.requestsTo(heartbeatPath).at(0).body),
            (Json{{"session_id", "s1"}}));
}

TEST(BackendSyncCloseReasonTest, OnlyANonEmptyStringOfAnObject) {
  // The first row stands for no body at all and the second for an empty one; both give no reason.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"(["close_reason"])", std::nullopt},
      {R"({"close_reason": 3})", std::nullopt},
      {R"({"close_reason": ""})", std::nullopt},
      {R"({"close_reason": "expired"})", "expired"},
  };
  for (const auto &[body, expected] : cases) {
    // The failure text prints (none) for the row without a body, which keeps it apart from the
    // empty one.
    EXPECT_EQ(BackendSync::closeReason(body), expected) << body.value_or("(none)");
  }
}

} // namespace
} // namespace qm
