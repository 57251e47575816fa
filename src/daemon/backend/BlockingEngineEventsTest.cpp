/*
 * Feeds server events through a fake HTTP stream into a started engine and checks where each kind
 * ends up. `push` writes one event as stream text and runs the executor until idle, so parsing,
 * the hop to the engine queue and the handling are done when it returns. The polls in the fixture
 * bring an empty, non-blocking frame, so a blocked domain in the state must come from an event,
 * and the poll count tells whether an event was enough by itself. The identity tests change the
 * token and check that neither late events nor the old resume point reach the new account.
 */
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using platform::findHeader;
using testing::EngineHarness;
using testing::makeFrame;

// A frame as the backend writes it.
json::Json frameJson(bool shouldBlock, const std::string &domain) {
  // The domain doubles as a marker: by finding it in the state, or not, a test can tell whether
  // this frame was applied.
  return json::Json{{"should_block", shouldBlock},
                    {"energy", 4},
                    {"blocked_domains", json::Json::array({domain})},
                    {"blocked_apps", json::Json::array()},
                    {"auto_track_domains", json::Json::array()},
                    {"auto_track_apps", json::Json::array()},
                    {"web_blocking_enabled", true},
                    {"coins_enabled", true}};
}

// A started engine of token-A with its event stream open.
class EngineEventsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A resume point from an earlier run, which the first stream request has to send along as its
    // `Last-Event-ID`.
    h.seedState([](BlockingState &state) { state.lastSSEEventId = 41; });
    h.backend->standing = makeFrame(false, {});
    engine = h.build();
    engine->start();
    h.executor.runUntilIdle();
    // The request must exist before it can be answered. A failure here is fatal in `SetUp`, so the
    // test body does not go on to use a missing stream.
    ASSERT_EQ(h.http->streams().size(), 1u);
    // The date equals the `emitted_at` of the feed events tested further down, so by the server's
    // clock those are zero seconds old when the stream opens.
    h.http->lastStream()->respond(200, {{"Date", "Sat, 01 Mar 2025 09:30:00 GMT"}});
    h.executor.runUntilIdle();
  }

  // Builds one message: an optional id line, one data line and the blank line that ends it, for
  // example "id: 42", then the data. The type travels inside the JSON, next to the data. `dump()`
  // without an indent gives a single line, as one data line requires.
  void push(const std::string &type, const json::Json &data,
            std::optional<std::int64_t> id = std::nullopt) {
    std::string text = id ? "id: " + std::to_string(*id) + "\n" : "";
    text += "data: " + json::Json{{"type", type}, {"data", data}}.dump() + "\n\n";
    h.http->lastStream()->send(text);
    h.executor.runUntilIdle();
  }
  // The backend records one token for each poll. Starting the engine already polls, so tests
  // compare with an earlier count, not with zero.
  std::size_t polls() const { return h.backend->tokens.size(); }

  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine;
};

TEST_F(EngineEventsTest, APushedFrameIsAppliedWithoutAPoll) {
  const std::size_t before = polls();
  EXPECT_EQ(findHeader(h.http->lastStream()->request().headers, "Last-Event-ID"), "41");
  push("blocking_state_changed", frameJson(true, "pushed.example"), 42);
  EXPECT_EQ(polls(), before);
  EXPECT_TRUE(engine->currentState.shouldBlock);
  EXPECT_EQ(engine->currentState.blockedDomains, std::vector<std::string>{"pushed.example"});
  // The id is not saved on its own; it reached the disk with the save that applying the frame
  // caused.
  EXPECT_EQ(h.stateOnDisk()->lastSSEEventId, 42);
  EXPECT_TRUE(h.hasLine("SSE event: blocking_state_changed → updating blocking state"));
}

TEST_F(EngineEventsTest, AnEventWithoutAUsableFrameAsksForOnePoll) {
  struct Case {
    std::string type;
    json::Json data;
    bool frame;
  };
  // Covers a pushed frame that does not decode, a good frame in the member, and then a member that
  // is absent, a string or null, and data that is not an object at all.
  const Case cases[] = {
      {"blocking_state_changed", {{"should_block", "yes"}}, false},
      {"policy_updated", {{"blocking_state", frameJson(true, "member.example")}}, true},
      {"policy_updated", {{"other", 1}}, false},
      {"policy_updated", {{"blocking_state", "text"}}, false},
      {"policy_updated", {{"blocking_state", nullptr}}, false},
      {"policy_updated", json::Json::array({1}), false},
  };
  for (const auto &c : cases) {
    const std::size_t before = polls();
    push(c.type, c.data);
    // A usable frame makes the poll needless, and each of the other cases costs exactly one. The
    // state machine is idle between cases, so no poll can serve two of them.
    EXPECT_EQ(polls(), before + (c.frame ? 0 : 1)) << c.data;
  }
  // Four, not five: the undecodable first case also polled, but it is logged under its own type.
  EXPECT_EQ(h.countLines("SSE event: policy_updated (no blocking_state, triggering poll)"), 4u);
  // The second case did apply "member.example"; the poll caused by the third then brought the
  // empty standing frame, which cleared it again.
  EXPECT_EQ(engine->currentState.blockedDomains, std::vector<std::string>{});
}

TEST_F(EngineEventsTest, ABurstOfUnknownEventsCostsOnePoll) {
  const std::size_t before = polls();
  std::string burst;
  for (int i = 0; i < 50; ++i) {
    burst += "data: {\"type\":\"nudge\",\"data\":{}}\n\n";
  }
  // All fifty go out in one send. Sent through `push`, each poll would finish before the next
  // event came, and there would be no poll in flight for the others to share.
  h.http->lastStream()->send(burst);
  h.executor.runUntilIdle();
  EXPECT_EQ(polls(), before + 1);
}

TEST_F(EngineEventsTest, EventsOfAnOldIdentityAreDropped) {
  push("local_alert", json::Json::object(), 50);
  engine->setAuthToken("token-B", "");
  h.executor.runUntilIdle();
  // An event the old stream emitted before the change, handled after it.
  SSEClient::SSEEvent late{51, "blocking_state_changed", frameJson(true, "old.example").dump(), {}};
  // Carries the old token and the old epoch, as a real late event would; the token check turns it
  // away.
  engine->queue->async([&] { engine->handleSSEEvent(late, "token-A", 0); });
  // Here the token is the current one and only the epoch, 0 where the engine has reached 1, is out
  // of date. The epoch check is needed for this, as the same token could come back after a change.
  engine->queue->async([&] { engine->handleSSEEvent(late, "token-B", 0); });
  h.executor.runUntilIdle();
  EXPECT_EQ(h.countLines("SSE event discarded (stale source identity"), 2u);
  EXPECT_TRUE(engine->currentState.blockedDomains.empty());
  // The identity is checked before the id is stored, so neither 51 from the late events nor 50
  // from the old account remains.
  EXPECT_FALSE(engine->currentState.lastSSEEventId);
}

TEST_F(EngineEventsTest, ANewAccountsStreamNeverResumesAfterTheOldAccountsId) {
  push("local_alert", json::Json::object(), 50);
  engine->setAuthToken("token-B", "");
  h.executor.runUntilIdle();
  ASSERT_EQ(h.http->streams().size(), 2u);
  const auto &request = h.http->lastStream()->request();
  EXPECT_EQ(findHeader(request.headers, "Authorization"), "Token token-B");
  EXPECT_FALSE(findHeader(request.headers, "Last-Event-ID"));
  EXPECT_FALSE(h.stateOnDisk()->lastSSEEventId);

  // The new account's own events set the resume point of its reconnects.
  h.http->lastStream()->respond(200);
  h.executor.runUntilIdle();
  // An id lower than the old account's 50 is accepted, because the resume point is simply the last
  // id seen on the current account's stream.
  push("local_alert", json::Json::object(), 3);
  EXPECT_EQ(engine->currentState.lastSSEEventId, 3);
  h.http->lastStream()->finish();
  h.executor.runUntilIdle();
  // Gives the client time to reconnect after the server ended the stream; the third request must
  // then resume after id 3.
  h.executor.advance(60);
  ASSERT_EQ(h.http->streams().size(), 3u);
  EXPECT_EQ(findHeader(h.http->lastStream()->request().headers, "Last-Event-ID"), "3");
  EXPECT_TRUE(h.hasLine("SSE disconnected, fallback poll active"));
}

TEST_F(EngineEventsTest, TheStreamOpensOncePerTokenAndNeverWhileInert) {
  // The stored stream token already equals the account's token, so this call returns without
  // touching the open stream.
  engine->queue->async([&] { engine->startSSE(); });
  h.executor.runUntilIdle();
  EXPECT_EQ(h.http->streams().size(), 1u);

  // Both calls run in one task, so nothing can happen between them. Once the deletion is recorded,
  // `startSSE` returns before it compares tokens.
  engine->queue->async([&] {
    engine->applyConfirmedAccountDeletion();
    engine->startSSE();
  });
  h.executor.runUntilIdle();
  EXPECT_EQ(h.http->streams().size(), 1u);
  EXPECT_TRUE(h.http->lastStream()->isCancelled());
}

TEST_F(EngineEventsTest, FeedEventsReachTheirBuffers) {
  const json::Json reminder{{"task_id", "t"},   {"kind", "fire"},
                            {"title", "Write"}, {"notification_title", "Now"},
                            {"body", "b"},      {"emitted_at", "2025-03-01T09:30:00Z"}};
  const json::Json resume{{"event_id", "r"},
                          {"task_id", 5},
                          {"task_title", "Write"},
                          {"emitted_at", "2025-03-01T09:30:00Z"}};
  const json::Json alert{{"alert_id", 3},
                         {"kind", "nudge"},
                         {"notification_title", "Hi"},
                         {"body", "b"},
                         {"sound_prefix", "chime"},
                         {"emitted_at", "2025-03-01T09:30:00Z"},
                         {"not_after", "2025-03-01T09:35:00Z"}};
  // A depletion notice still collecting holds the resume back.
  engine->queue->async([&] {
    // Recorded under epoch 0, the epoch `handleSSEEvent` asks about, since a notice of another
    // account would be no reason to hold this resume.
    engine->depletionFeedback.record("com.a", DepletionTargetKind::app, 0,
                                     engine->clock->monotonicSeconds(), std::nullopt);
  });
  const std::size_t before = polls();
  push("intraday_reminder", reminder, 60);
  push("task_resumed", resume, 61);
  push("local_alert", alert, 62);
  // Feed events return before the frame check, so they do not fall through to the poll used for
  // events without a frame.
  EXPECT_EQ(polls(), before);
  const double now = engine->clock->monotonicSeconds();
  ASSERT_EQ(engine->reminderBuffer.served(0, now).size(), 1u);
  EXPECT_EQ(engine->reminderBuffer.served(0, now)[0].eventId, 60);
  ASSERT_EQ(engine->taskResumeBuffer.served(0, now).size(), 1u);
  // The five seconds are the hold granted because of the depletion notice recorded above; without
  // that notice the credit passed on would be zero.
  EXPECT_EQ(engine->taskResumeBuffer.served(0, now)[0].holdCreditSeconds, 5);
  EXPECT_EQ(engine->localAlertBuffer.served(0, now).size(), 1u);
  // The id is stored before the type is looked at, so feed events advance the resume point just as
  // frames do.
  EXPECT_EQ(engine->currentState.lastSSEEventId, 62);
}

} // namespace
} // namespace qm
