/*
 * Checks the client's requests, events, log lines and reconnect times against a fake HTTP client,
 * with no real time or threads. A manual executor supplies the clock and both queues, so posted
 * work runs and timers fire only when a test runs or advances it. The usual path is connect, run
 * until idle, answer the stream, send bytes and run again; the handlers set in SetUp() record what
 * comes out. The delegate queue is separate from the client's queue here, so callbacks really do
 * hop between the two.
 */
#include "daemon/backend/SSEClient.h"

#include "base/dispatch/ManualExecutor.h"
#include "platform/fakes/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm {
namespace {

using platform::FakeHttpClient;
using platform::findHeader;

class SSEClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    SSEClient::Options options;
    options.http = http;
    options.monotonicNow = [this] { return executor.now(); };
    // Reads the member at each draw, so a test can change the jitter after SetUp().
    options.randomUnit = [this] { return random; };
    options.queue = executor.makeSerialQueue(SSEClient::queueName);
    options.delegateQueue = executor.makeSerialQueue(SSEClient::delegateQueueName);
    options.log = [this](std::string_view line) { lines.emplace_back(line); };
    client = SSEClient::create(baseURL, std::move(options));
    client->setOnEvent(
        [this](const SSEClient::SSEEvent &event, const std::string &token, std::int64_t epoch) {
          events.push_back(event);
          tokens.push_back(token);
          epochs.push_back(epoch);
        });
    client->setOnDisconnect([this] { ++disconnects; });
  }

  // Connects and answers the stream 200 with a Date header.
  std::shared_ptr<FakeHttpClient::Stream>
  open(std::optional<std::int64_t> lastEventId = std::nullopt) {
    // connect() only takes effect on the queue, so the stream exists after the first run, and
    // lastStream() must not be asked before it. The second run carries the response from the
    // delegate queue to the client's queue.
    client->connect(token, 3, lastEventId);
    executor.runUntilIdle();
    auto stream = http->lastStream();
    stream->respond(200, {{"Date", "Sat, 01 Mar 2025 09:30:00 GMT"}});
    executor.runUntilIdle();
    return stream;
  }

  void send(const std::shared_ptr<FakeHttpClient::Stream> &stream, std::string bytes) {
    stream->send(std::move(bytes));
    executor.runUntilIdle();
  }

  bool logged(const std::string &line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Counts streams from 0 in the order they were opened; at() throws if that stream was never
  // opened, which fails the test instead of reading past the end.
  std::optional<std::string> lastEventIdHeader(std::size_t stream) const {
    return findHeader(http->streams().at(stream)->request().headers, "Last-Event-ID");
  }

  std::string baseURL = "https://api.example.test";
  std::string token = "tok-secret";
  dispatch::ManualExecutor executor;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  // The share of the back-off base that is waited: 0.5 of the first base of 1 s gives 0.5 s, and
  // 0.5 of a 10 s base gives 5 s.
  double random = 0.5;
  std::vector<std::string> lines;
  std::vector<SSEClient::SSEEvent> events;
  std::vector<std::string> tokens;
  std::vector<std::int64_t> epochs;
  int disconnects = 0;
  // Declared last, so the fixture lets go of it first, while the executor and the vectors its
  // handlers write to still exist.
  std::shared_ptr<SSEClient> client;
};

TEST_F(SSEClientTest, RequestCarriesTokenAcceptAndNoResumeIdAtFirst) {
  open();
  const auto &request = http->lastStream()->request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://api.example.test/tasks/events/");
  EXPECT_EQ(findHeader(request.headers, "Authorization"), "Token tok-secret");
  EXPECT_EQ(findHeader(request.headers, "Accept"), "text/event-stream");
  EXPECT_FALSE(lastEventIdHeader(0));
  EXPECT_TRUE(logged("SSE: connecting to https://api.example.test/tasks/events/ (from the start: "
                     "no event received yet)"));
  EXPECT_TRUE(logged("SSE: connected (HTTP 200)"));
  // Searches the whole log, since the token belongs in the Authorization header and must not show
  // up in a line written while connecting.
  for (const auto &line : lines) {
    EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
  }
}

TEST_F(SSEClientTest, EventIsDeliveredAndItsIdResumesTheNextStream) {
  auto stream = open();
  send(stream, "id: 7\ndata: {\"type\":\"x\",\"data\":{}}\n\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 7);
  EXPECT_EQ(events[0].type, "x");
  EXPECT_EQ(events[0].data, "{}");
  ASSERT_TRUE(events[0].connectionAnchor);
  // The Date header of open() in Unix seconds: midnight of 1 March 2025 is 1740787200, and 9 h 30
  // min add 34200. The monotonic side is 0 because the executor's clock has not moved yet.
  EXPECT_EQ(events[0].connectionAnchor->serverDate, 1740821400);
  EXPECT_EQ(events[0].connectionAnchor->connectedAtMono, 0);
  EXPECT_EQ(tokens[0], "tok-secret");
  EXPECT_EQ(epochs[0], 3);

  stream->finish();
  executor.runUntilIdle();
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(logged("SSE: connection closed"));
  EXPECT_TRUE(logged("SSE: reconnecting in 0.5s (attempt=1)"));
  executor.advance(0.5);
  ASSERT_EQ(http->streams().size(), 2u);
  EXPECT_EQ(lastEventIdHeader(1), "7");
  EXPECT_TRUE(logged("SSE: connecting to https://api.example.test/tasks/events/ (resuming after "
                     "event 7)"));
}

TEST_F(SSEClientTest, EnvelopeRules) {
  struct Case {
    const char *name;
    std::string bytes;
    std::optional<std::string> data; // nullopt: no event
    std::optional<std::int64_t> id;
  };
  // An envelope needs an object with a text `type` and a `data` member, which may be null. Two
  // data lines are joined by a newline, which JSON takes as white space. A bad id costs only the
  // id, not the event: of "id:  5" the parser strips one blank and leaves " 5", and twenty nines
  // exceed the 64-bit maximum of 9223372036854775807.
  const Case cases[] = {
      {"number data", "data: {\"type\":\"t\",\"data\":1}\n\n", "1", std::nullopt},
      {"null data", "data: {\"type\":\"t\",\"data\":null}\n\n", "null", std::nullopt},
      {"string data", "data: {\"type\":\"t\",\"data\":\"hi\"}\n\n", "\"hi\"", std::nullopt},
      {"envelope over two lines", "data: {\"type\":\"t\",\ndata: \"data\":[1]}\n\n", "[1]",
       std::nullopt},
      {"no data member", "data: {\"type\":\"t\"}\n\n", std::nullopt, std::nullopt},
      {"type not text", "data: {\"type\":1,\"data\":1}\n\n", std::nullopt, std::nullopt},
      {"not an object", "data: [1]\n\n", std::nullopt, std::nullopt},
      {"id with a blank is no integer", "id:  5\ndata: {\"type\":\"t\",\"data\":0}\n\n", "0",
       std::nullopt},
      {"signed id", "id: +12\ndata: {\"type\":\"t\",\"data\":0}\n\n", "0", 12},
      {"overflowing id", "id: 99999999999999999999\ndata: {\"type\":\"t\",\"data\":0}\n\n", "0",
       std::nullopt},
  };
  // One stream serves all cases, so a rejected envelope must also leave the stream usable for the
  // next case.
  auto stream = open();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    send(stream, c.bytes);
    ASSERT_EQ(events.size(), c.data ? 1u : 0u);
    if (c.data) {
      EXPECT_EQ(events[0].data, *c.data);
      EXPECT_EQ(events[0].id, c.id);
    }
  }
}

TEST_F(SSEClientTest, RejectedEventStillMovesTheResumeIdAndConnectKeepsIt) {
  auto stream = open();
  for (int id = 1; id <= 5; ++id) {
    send(stream, "id: " + std::to_string(id) + "\ndata: {\"type\":\"t\",\"data\":0}\n\n");
  }
  // Not delivered, yet its id becomes the resume point; otherwise each new stream would ask for
  // the same unusable event again. The six events counted below are ids 1 to 5 and the one with
  // the empty id.
  send(stream, "id: 6\ndata: not json\n\n");
  send(stream, "id:\ndata: {\"type\":\"t\",\"data\":0}\n\n"); // an empty id does not clear it
  EXPECT_EQ(events.size(), 6u);
  client->disconnect();
  open(); // no id given: the one held is kept
  EXPECT_EQ(lastEventIdHeader(1), "6");
  open(40);
  EXPECT_EQ(lastEventIdHeader(2), "40");
}

TEST_F(SSEClientTest, CharacterSplitAcrossChunksAndCRLFStillDecode) {
  auto stream = open();
  const std::string text = "{\"type\":\"t\",\"data\":\"\xE2\x98\x83\"}";
  // Leaves one byte of the three-byte character in the first chunk and two in the second, so
  // decoding chunk by chunk would fail.
  const auto cut = text.find('\xE2') + 1;
  send(stream, "id: 2\r\ndata: " + text.substr(0, cut));
  send(stream, text.substr(cut) + "\r\n\r\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "\"\xE2\x98\x83\"");
  EXPECT_EQ(events[0].id, 2);
}

TEST_F(SSEClientTest, CommentsKeepTheStreamAliveAndSilenceReconnects) {
  auto stream = open();
  executor.advance(50);
  send(stream, ": keep-alive\n");
  // Now 100 s after opening but only 50 s after the comment, so the 60 s idle limit has not run
  // out. The next 11 s bring the silence to 61 s.
  executor.advance(50);
  EXPECT_FALSE(stream->isCancelled());
  executor.advance(11);
  EXPECT_TRUE(stream->isCancelled());
  EXPECT_TRUE(logged("SSE: disconnected (timed out)"));
  EXPECT_EQ(disconnects, 1);
  // Open for 111 s: a healthy stream, so the base is the 10 s floor.
  EXPECT_TRUE(logged("SSE: reconnecting in 5.0s (attempt=1)"));
  executor.advance(5);
  EXPECT_EQ(http->streams().size(), 2u);
}

TEST_F(SSEClientTest, NoResponseWithinTheIdleLimitReconnects) {
  client->connect(token, 1, std::nullopt);
  // Not a byte came back, so the idle limit alone ends the attempt at 60 s. The stream never
  // opened, so the wait starts from the 1 s base: 0.5 s.
  executor.advance(60);
  EXPECT_TRUE(http->lastStream()->isCancelled());
  EXPECT_TRUE(logged("SSE: reconnecting in 0.5s (attempt=1)"));
}

TEST_F(SSEClientTest, ErrorStatusLogsItsBodyAndHonoursRetryAfter) {
  struct Case {
    const char *retryAfter;
    const char *line;
    double wait;
  };
  // Retry-After is added to the jittered back-off, which is 0.5 s here: 120 gives 120.5. It is
  // capped at 300 s, so 1000 gives 300.5, and a value that is no number adds nothing.
  const Case cases[] = {
      {"120", "SSE: reconnecting in 120.5s (attempt=1)", 120.5},
      {"1000", "SSE: reconnecting in 300.5s (attempt=1)", 300.5},
      {"soon", "SSE: reconnecting in 0.5s (attempt=1)", 0.5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.retryAfter);
    lines.clear();
    client->connect(token, 1, std::nullopt);
    executor.runUntilIdle();
    const auto before = http->streams().size();
    auto stream = http->lastStream();
    stream->respond(503, {{"Retry-After", c.retryAfter}});
    // The line break must be logged as the two characters \n, so that a response body cannot start
    // a log line of its own.
    send(stream, "busy\nFORGED");
    EXPECT_TRUE(logged("SSE: HTTP 503 body: busy\\nFORGED"));
    EXPECT_TRUE(stream->isCancelled());
    EXPECT_TRUE(logged(c.line));
    executor.advance(c.wait - 0.1);
    EXPECT_EQ(http->streams().size(), before);
    executor.advance(0.1);
    EXPECT_EQ(http->streams().size(), before + 1);
    // Ends the stream that the reconnect just opened and starts the attempt count over, so the
    // next case sees attempt=1 again.
    client->disconnect();
    executor.runUntilIdle();
  }
}

TEST_F(SSEClientTest, ErrorBodyStillInFlightAfterTheCancelIsNoEvent) {
  client->connect(token, 1, std::nullopt);
  executor.runUntilIdle();
  auto stream = http->lastStream();
  stream->respond(401);
  // Both pieces are on their way before the first one cancels the transfer.
  stream->send("denied\n");
  stream->send("data: {\"type\":\"t\",\"data\":0}\n\n");
  executor.runUntilIdle();
  EXPECT_TRUE(logged("SSE: HTTP 401 body: denied\\n"));
  // The second piece is a complete, valid frame, so it would turn up here if the client fed it to
  // the parser.
  EXPECT_TRUE(events.empty());
}

TEST_F(SSEClientTest, EnvelopeNestedTooDeepIsDroppedAndTheStreamGoesOn) {
  auto stream = open();
  const std::size_t depth = 100000;
  send(stream, "data: {\"type\":\"t\",\"data\":" + std::string(depth, '[') +
                   std::string(depth, ']') + "}\n\n");
  EXPECT_TRUE(events.empty());
  // Brackets inside strings do not count as nesting.
  send(stream, "data: {\"type\":\"t\",\"data\":[\"" + std::string(1000, '[') + "\\\"\"]}\n\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "[\"" + std::string(1000, '[') + "\\\"\"]");
}

TEST_F(SSEClientTest, QuickFailuresBackOff) {
  // Makes each wait the full base, so the steps can be checked directly.
  random = 1.0;
  client->connect(token, 1, std::nullopt);
  executor.runUntilIdle();
  // The base doubles with each failure and stops at 30 s, where 32 would be next. No stream here
  // gets a response, so nothing resets the count. A reconnect must not come 0.01 s early and must
  // be there when due.
  for (double base : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
    const auto count = http->streams().size();
    http->lastStream()->finish(
        platform::HttpError{platform::HttpError::Kind::cannotConnect, "refused"});
    executor.advance(base - 0.01);
    EXPECT_EQ(http->streams().size(), count) << base;
    executor.advance(0.01);
    EXPECT_EQ(http->streams().size(), count + 1) << base;
  }
  EXPECT_TRUE(logged("SSE: disconnected (refused)"));
}

TEST_F(SSEClientTest, DisconnectStopsEverything) {
  auto stream = open();
  stream->finish();
  executor.runUntilIdle();
  client->disconnect();
  // Far past the 0.5 s reconnect that was pending, so a timer left armed would have opened a
  // second stream.
  executor.advance(1000);
  EXPECT_EQ(http->streams().size(), 1u);

  // A disconnect while a stream is open cancels it; its end is not reported.
  stream = open();
  client->disconnect();
  executor.advance(1000);
  EXPECT_TRUE(stream->isCancelled());
  // The one report is from the stream that finished by itself above.
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(http->streams().size(), 2u);
}

TEST_F(SSEClientTest, ConnectCancelsAPendingReconnect) {
  auto first = open();
  first->finish();
  executor.runUntilIdle();
  EXPECT_TRUE(logged("SSE: reconnecting in 0.5s (attempt=1)"));
  auto second = open(); // before the reconnect was due
  executor.advance(10); // past the reconnect's time, within the idle limit
  EXPECT_FALSE(second->isCancelled());
  // A reconnect timer left over from the first stream would have opened a third one by now.
  EXPECT_EQ(http->streams().size(), 2u);
}

TEST_F(SSEClientTest, ReconnectOfAnEndedStreamIgnoresItsLateCallbacks) {
  auto first = open();
  client->connect(token, 4, std::nullopt); // a new token or epoch replaces the stream
  executor.runUntilIdle();
  EXPECT_TRUE(first->isCancelled());
  first->send("data: {\"type\":\"t\",\"data\":0}\n\n"); // ignored: ended
  auto second = http->lastStream();
  second->respond(200);
  send(second, "data: {\"type\":\"t\",\"data\":0}\n\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(epochs[0], 4);
  // Replacing a stream through connect() is the client's own doing and is not reported as a
  // disconnect.
  EXPECT_EQ(disconnects, 0);
  // No Date header: the anchor has no server date, and the log says so.
  ASSERT_TRUE(events[0].connectionAnchor);
  EXPECT_FALSE(events[0].connectionAnchor->serverDate);
  EXPECT_TRUE(logged(
      "SSE: response carried no usable Date header; reminder freshness falls back to the wall "
      "clock for this connection"));
}

TEST_F(SSEClientTest, TokenIsNeverSentOverPlainHttpOffLoopback) {
  // A remote host without TLS and a text that is no URL are refused alike: no request is made, and
  // the log names the URL.
  for (const char *base : {"http://api.example.test", "not a url"}) {
    lines.clear();
    // The options are given by position, so they must follow the order of the fields in Options.
    // The empty jitter source selects the default.
    auto plain = SSEClient::create(
        base, SSEClient::Options{http,
                                 [] { return 0.0; },
                                 {},
                                 executor.makeSerialQueue("q"),
                                 executor.makeSerialQueue("d"),
                                 [this](std::string_view line) { lines.emplace_back(line); },
                                 60,
                                 {}});
    plain->connect(token, 1, std::nullopt);
    executor.runUntilIdle();
    EXPECT_TRUE(http->streams().empty());
    EXPECT_TRUE(logged("SSE: invalid URL " + std::string(base) + "/tasks/events/"));
  }
}

} // namespace
} // namespace qm
