/*
 * Checks the client's requests, its judgement of replies and its threading. Most tests use a
 * fixture with a scripted transport and a hand-driven queue, so nothing runs until the test drains
 * it. The last one uses a real serial queue and a fake daemon socket to show that requests keep
 * their order and get a connection each. Replies are written as JSON text, and results are
 * compared by value.
 */
#include "app/device-setup/DaemonClient.h"

#include "app/device-setup/DaemonSocketExchange.h"
#include "app/device-setup/FakeDaemonSocket.h"
#include "base/dispatch/ManualExecutor.h"
#include "base/dispatch/Semaphore.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using json::Json;

// A client on a manual queue whose transport answers `reply` and keeps the
// requests.
struct ClientFixture {
  // Nothing queued here runs until `runUntilIdle`, which lets `run` look at the state in between.
  dispatch::ManualExecutor executor;
  std::vector<Json> requests;
  std::vector<std::string> logged;
  // Read when the transport runs, so a test may assign a new reply, or a DaemonError, between two
  // runs on the same client.
  DaemonResult<Json> reply = Json::object();
  std::shared_ptr<DaemonClient> client;

  ClientFixture() {
    DaemonClient::Env env;
    // The lambdas hold `this`, so the fixture must stay where it was built for as long as the
    // client is used.
    env.transport = [this](const Json &request) {
      requests.push_back(request);
      return reply;
    };
    env.log = [this](const std::string &line) { logged.push_back(line); };
    client = std::make_shared<DaemonClient>(std::move(env), executor.makeSerialQueue("client"));
  }

  // T is named by the caller and `start` receives the completion to pass on. The result stays
  // empty if the completion never runs, which is why the tests check the optional before looking
  // inside it.
  template <class T, class Start> std::optional<DaemonResult<T>> run(Start start) {
    std::optional<DaemonResult<T>> result;
    start([&result](DaemonResult<T> r) { result.emplace(std::move(r)); });
    // Before the queue is drained there must be no result; one here would mean the exchange ran
    // inside the call itself.
    EXPECT_FALSE(result.has_value()) << "ran on the caller's thread";
    executor.runUntilIdle();
    return result;
  }
};

TEST(DaemonClientTest, CheckOKJudgesReplies) {
  struct Case {
    const char *reply;
    std::optional<DaemonError> error;
  };
  // "error" outranks a true "ok", even when it is null, and a value that is not text is kept as
  // its JSON text: 5 becomes "5". Nothing but the Boolean true counts as "ok".
  const std::vector<Case> cases = {
      {R"({"ok":true})", std::nullopt},
      {R"({"ok":true,"error":"unauthorized"})", DaemonError::rejected("unauthorized")},
      {R"({"error":5})", DaemonError::rejected("5")},
      {R"({"error":null,"ok":true})", DaemonError::rejected("null")},
      {R"({"ok":false})", DaemonError::rejected("missing ok")},
      {R"({"ok":"true"})", DaemonError::rejected("missing ok")},
      {R"({"ok":1})", DaemonError::rejected("missing ok")},
      {R"({})", DaemonError::rejected("missing ok")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(DaemonClient::checkOK(Json::parse(c.reply)), c.error);
  }
}

TEST(DaemonClientTest, BuildsEachVerbsRequest) {
  EXPECT_EQ(DaemonClient::statusRequest(std::nullopt), Json::parse(R"({"type":"get_status"})"));
  EXPECT_EQ(DaemonClient::statusRequest(Json{{"schema", 1}}),
            Json::parse(R"({"type":"get_status","filter_health":{"schema":1}})"));
  EXPECT_EQ(DaemonClient::authTokenRequest("tok", ""),
            Json::parse(R"({"type":"set_auth_token","token":"tok"})"));
  EXPECT_EQ(DaemonClient::authTokenRequest("tok", "dev"),
            Json::parse(R"({"type":"set_auth_token","token":"tok","device_id":"dev"})"));
  // Compared as text rather than as JSON values, so the exact form is pinned: action_id is a bare
  // 7 while the account stays the quoted "42".
  EXPECT_EQ(json::compact(DaemonClient::removalRequest(RemovalCommand::queue("42"))),
            R"({"account":"42","origin":"in_app","type":"queue_removal"})");
  EXPECT_EQ(json::compact(DaemonClient::removalRequest(RemovalCommand::cancel(7, "42"))),
            R"({"account":"42","action_id":7,"type":"cancel_removal"})");
}

// A refusal of this app's poll that tells the removal status keeps it, when
// it reads.
TEST(DaemonClientTest, ARefusedStatusKeepsTheRemovalItTells) {
  ClientFixture f;
  f.reply = Json::parse(R"({"error":"unauthorized","removal":{"state":"pending",)"
                        R"("origin":"app_missing","launch":"L","launch_order":3,"seq":9}})");
  auto status = f.run<BlockingStatus>([&](auto done) { f.client->getStatus(std::nullopt, done); });
  ASSERT_TRUE(status && !status->ok());
  ASSERT_TRUE(status->error().removal);
  EXPECT_EQ(status->error().removal->state, RemovalSnapshot::State::pending);
  EXPECT_EQ(status->error().removal->origin, "app_missing");
  // An unknown state makes the snapshot unreadable. The refusal must survive that, with only the
  // removal left empty.
  f.reply = Json::parse(R"({"error":"unauthorized","removal":{"state":"gone"}})");
  status = f.run<BlockingStatus>([&](auto done) { f.client->getStatus(std::nullopt, done); });
  ASSERT_TRUE(status && !status->ok());
  EXPECT_EQ(status->error().refusal, "unauthorized");
  EXPECT_FALSE(status->error().removal);
}

TEST(DaemonClientTest, VerbsJudgeTheirReplies) {
  ClientFixture f;
  f.reply = Json::parse(R"({"error":"unauthorized"})");
  auto status = f.run<BlockingStatus>([&](auto done) { f.client->getStatus(std::nullopt, done); });
  ASSERT_TRUE(status && !status->ok());
  // The same refusal gives different kinds by verb: a status fails as unreadable with the reason
  // kept in `refusal`, while the sync below fails as `rejected`.
  EXPECT_EQ(status->error().kind, DaemonError::Kind::unreadableReply); // not `rejected`
  EXPECT_EQ(status->error().refusal, "unauthorized");
  EXPECT_FALSE(status->error().removal);

  auto sync = f.run<DaemonDone>([&](auto done) { f.client->forceSync(done); });
  ASSERT_TRUE(sync && !sync->ok());
  EXPECT_EQ(sync->error(), DaemonError::rejected("unauthorized"));

  f.reply = Json::parse(R"({"ok":true})");
  sync = f.run<DaemonDone>([&](auto done) { f.client->forceSync(done); });
  EXPECT_TRUE(sync && sync->ok());
  auto token = f.run<DaemonDone>([&](auto done) { f.client->setAuthToken("t", "", done); });
  EXPECT_TRUE(token && token->ok());
  auto removal = f.run<std::optional<RemovalSnapshot>>(
      [&](auto done) { f.client->sendRemovalRequest(RemovalCommand::queue("1"), done); });
  ASSERT_TRUE(removal && removal->ok());
  // Two layers: the request succeeded, but the reply named no removal, so the inner optional is
  // empty.
  EXPECT_FALSE(removal->value().has_value());

  f.reply = Json::parse(
      R"({"ok":true,"removal":{"state":"pending","launch":"L","launch_order":3,"seq":4}})");
  removal = f.run<std::optional<RemovalSnapshot>>(
      [&](auto done) { f.client->sendRemovalRequest(RemovalCommand::cancel(2, "1"), done); });
  ASSERT_TRUE(removal && removal->ok() && removal->value());
  EXPECT_EQ(removal->value()->seq, 4u);

  // A transport failure reaches the completion unjudged, so the caller can still tell that the
  // daemon is not listening.
  f.reply = DaemonError::connectionFailed();
  token = f.run<DaemonDone>([&](auto done) { f.client->setAuthToken("t", "d", done); });
  ASSERT_TRUE(token && !token->ok());
  EXPECT_TRUE(token->error().isNotListening());
  // Seven calls, seven requests: two for status refusal and sync refusal, then a sync, a token,
  // two removals and the token that failed. The failed ones were not sent again.
  EXPECT_EQ(f.requests.size(), 7u);
}

TEST(DaemonClientTest, StatusWithAnUnreadableMemberIsLoggedNotLost) {
  ClientFixture f;
  f.reply = Json::parse(R"({"should_block":true,"energy":4.5,"blocked_apps":"x"})");
  auto status = f.run<BlockingStatus>([&](auto done) { f.client->getStatus(std::nullopt, done); });
  ASSERT_TRUE(status && status->ok());
  EXPECT_EQ(status->value().energy, 4.5);
  // Exactly one line, and the status above still carries its energy of 4.5.
  EXPECT_EQ(f.logged,
            std::vector<std::string>{"[DeviceSetup] status: ignored unreadable blocked_apps"});
}

// Two requests issued at once run one after the other, each on its own
// connection to the socket, off the caller's thread.
TEST(DaemonClientTest, RequestsRunOneAtATimeOnTheirOwnConnections) {
  testing::FakeDaemonSocket daemon;
  // One scripted reply per connection, each ended by a newline. If both requests shared a
  // connection, the script would not fit.
  daemon.serve({{{R"({"should_block":false,"energy":1})"
                  "\n"}},
                {{R"({"ok":true})"
                  "\n"}}});
  DaemonSocketExchange::Options options;
  options.socketPath = daemon.path();
  // The log is left empty on purpose of brevity; the constructor fills in standard error.
  DaemonClient client({DaemonSocketExchange(options), {}},
                      dispatch::SerialQueue::create("daemon-client-test"));
  dispatch::Semaphore finished(0);
  // Written without a lock: both completions run on the client's serial queue, and the test reads
  // it only after both have signalled.
  std::vector<std::string> order;
  client.getStatus(std::nullopt, [&](DaemonResult<BlockingStatus> r) {
    order.push_back(r.ok() ? "status" : "status failed");
    finished.signal();
  });
  client.forceSync([&](DaemonResult<DaemonDone> r) {
    order.push_back(r.ok() ? "sync" : "sync failed");
    finished.signal();
  });
  // One wait per request. Returning after the first would let the checks race the second
  // completion, which still refers to these locals.
  finished.wait();
  finished.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"status", "sync"}));
  // The daemon's own record confirms the order in which the requests arrived, not just the order
  // of the completions.
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{R"({"type":"get_status"})", R"({"type":"force_sync"})"}));
}

} // namespace
} // namespace qm
