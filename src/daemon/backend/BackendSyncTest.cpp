/*
 * Runs the blocking-state sync, the JSON post and the lock-in transport of BackendSync through
 * real HTTP and checks how failures are sorted. A refused URL, a bad status and the overall time
 * limit give a SyncError, an unreadable body gives a DecodeFailure, and connection trouble gives
 * an HttpError from the transport. Log lines are compared exactly, because their wording, escaping
 * and length are part of what is tested. The last test parses server dates without any network.
 */
#include "daemon/backend/BackendSync.h"
#include "daemon/backend/BackendSyncTestFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace qm {
namespace {

using fakes::FakeBackend;
using fakes::FakeReply;
using platform::HttpError;
using testing::BackendSyncTest;
using testing::syncError;
using testing::transportError;

// Pins what a successful sync leaves behind: one request, no retry and an empty log.
TEST_F(BackendSyncTest, SyncBlockingDecodesTheFrameAndSendsTheToken) {
  backend.on("GET", "/tasks/blocking-state/", FakeReply::json(FakeBackend::defaultBlockingState()));
  auto result = client().syncBlocking("abc123");
  ASSERT_TRUE(std::holds_alternative<BlockingStateData>(result));
  EXPECT_EQ(std::get<BlockingStateData>(result).energy, 10);

  const auto requests = backend.requestsTo("/tasks/blocking-state/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "Token abc123");
  EXPECT_FALSE(requests[0].header("Content-Type"));
  EXPECT_TRUE(loggedLines().empty());
}

// The base ends in a slash and the path starts with one, so the request goes to
// "//tasks/blocking-state/". The fake is set up for that doubled path, and a client that tidied
// the URL would miss it.
TEST_F(BackendSyncTest, BaseURLAndPathAreJoinedAsWritten) {
  backend.on("GET", "//tasks/blocking-state/",
             FakeReply::json(FakeBackend::defaultBlockingState()));
  auto result = client(backend.baseURL() + "/").syncBlocking("t");
  EXPECT_TRUE(std::holds_alternative<BlockingStateData>(result));
  EXPECT_EQ(backend.requestsTo("//tasks/blocking-state/").size(), 1u);
}

// A bad status gives one log line, while decoding and transport failures give none and are
// reported through the result alone.
TEST_F(BackendSyncTest, SyncBlockingFailures) {
  struct Case {
    const char *name;
    FakeReply reply;
    std::function<bool(const BackendResult<BlockingStateData> &)> expected;
    std::vector<std::string> lines;
  };
  // Captures the code by value, because the returned predicate runs after this call has ended.
  auto status = [](int code) {
    return [code](const BackendResult<BlockingStateData> &r) {
      const auto *e = syncError(r);
      return e && *e == SyncError::badResponse(code);
    };
  };
  auto decodeFailure = [](const BackendResult<BlockingStateData> &r) {
    const auto *e = std::get_if<BackendError>(&r);
    return e && std::holds_alternative<DecodeFailure>(*e);
  };
  // Still valid JSON, but without blocked_apps, so it shows that this member is required.
  auto wrongShape = FakeBackend::defaultBlockingState();
  wrongShape.erase("blocked_apps");
  // An empty body leaves nothing after the colon, while bytes that are not UTF-8 are logged as
  // "(no body)". A line break in the body is written as a backslash and an n, so one answer cannot
  // fill two log lines.
  const Case cases[] = {
      {"HTTP status",
       FakeReply::text("server error", 500),
       status(500),
       {"Sync HTTP 500: server error"}},
      {"unauthorised, empty body", FakeReply::text("", 401), status(401), {"Sync HTTP 401: "}},
      {"body not UTF-8",
       FakeReply::text("\xFF\xFE", 502),
       status(502),
       {"Sync HTTP 502: (no body)"}},
      {"body that tries to forge a line",
       FakeReply::text("no\nSync OK", 503),
       status(503),
       {"Sync HTTP 503: no\\nSync OK"}},
      {"redirect is not followed",
       [] {
         // The Location header names another address, and the client must report the 302 itself
         // instead of going there.
         auto r = FakeReply::text("moved", 302);
         r.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
         return r;
       }(),
       status(302),
       {"Sync HTTP 302: moved"}},
      {"not JSON", FakeReply::text("<html>", 200), decodeFailure, {}},
      {"wrong shape", FakeReply::json(wrongShape), decodeFailure, {}},
      {"connection dropped",
       FakeReply::dropped(),
       [](const auto &r) {
         const auto *e = transportError(r);
         return e && e->kind == HttpError::Kind::connectionLost;
       },
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Drops the lines of the previous case, so that the comparison sees this one alone. The
      // inner block releases the mutex before the call; the log callback locks the same mutex and
      // would otherwise deadlock.
      std::lock_guard lock(mutex);
      lines.clear();
    }
    backend.enqueue("GET", "/tasks/blocking-state/", c.reply);
    EXPECT_TRUE(c.expected(client().syncBlocking("t")));
    EXPECT_EQ(loggedLines(), c.lines);
  }
}

TEST_F(BackendSyncTest, InvalidOrUnsafeBaseURLSendsNothing) {
  // The second base is the fake's real address with a stray " x" behind it, and the last one shows
  // that a loopback host does not make another scheme acceptable.
  for (std::string base :
       {std::string("not a url"), backend.baseURL() + " x", std::string("http://api.example.test"),
        std::string("ftp://127.0.0.1")}) {
    SCOPED_TRACE(base);
    auto result = client(base).syncBlocking("secret");
    const auto *e = syncError(result);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, SyncError::invalidURL());
  }
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(loggedLines().empty());
}

TEST_F(BackendSyncTest, NoListenerIsATransportError) {
  std::string base;
  {
    // Lives just long enough to supply an address. When the block ends the server is destroyed,
    // and nothing listens there any more.
    FakeBackend gone;
    base = gone.baseURL();
  }
  auto result = client(base).syncBlocking("t");
  const auto *e = transportError(result);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, HttpError::Kind::cannotConnect);
}

TEST_F(BackendSyncTest, SlowServerIsCutAtTheWaitLimit) {
  auto slow = FakeReply::json(FakeBackend::defaultBlockingState());
  slow.delaySeconds = 30;
  backend.on("GET", "/tasks/blocking-state/", slow);
  const auto started = std::chrono::steady_clock::now();
  // The idle limit is 5 seconds and the overall wait 1, so the wait runs out first and gives
  // SyncError::timeout. The bound on the elapsed time shows that neither the idle limit nor the 30
  // second delay was sat out.
  auto result = client(backend.baseURL(), {5, 1}).syncBlocking("t");
  const auto took = std::chrono::steady_clock::now() - started;
  const auto *e = syncError(result);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, SyncError::timeout());
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(loggedLines().empty());
}

TEST_F(BackendSyncTest, IdleLimitBeforeTheWaitIsTheTransportsTimeout) {
  auto slow = FakeReply::json(FakeBackend::defaultBlockingState());
  slow.delaySeconds = 30;
  backend.on("GET", "/tasks/blocking-state/", slow);
  // The limits are reversed: after 1 idle second the transport gives up, long before the wait of
  // 10, and the error is its own timedOut rather than SyncError::timeout.
  auto result = client(backend.baseURL(), {1, 10}).syncBlocking("t");
  const auto *e = transportError(result);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, HttpError::Kind::timedOut);
}

TEST_F(BackendSyncTest, PostJSON) {
  const std::string path = "/tasks/auto-track/close/";
  // With the two-byte character in front, the failing body has 1001 characters in 1002 bytes. The
  // log keeps 200 characters, which is that one plus 199 of the x's.
  const std::string longBody(1000, 'x');
  backend.enqueue("POST", path, FakeReply::text("", 204));
  backend.enqueue("POST", path, FakeReply::text("\xC3\xA9" + longBody, 500));

  auto accepted = client().postJSON(path, json::Json{{"session_id", "s1"}}, "tok");
  ASSERT_TRUE(std::holds_alternative<std::string>(accepted));
  // A 204 is a success whose value is the empty string, so callers cannot take an empty body as a
  // failure.
  EXPECT_EQ(std::get<std::string>(accepted), "");
  const auto sent = backend.requestsTo(path).at(0);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Token tok");
  EXPECT_EQ(json::parse(sent.body), (json::Json{{"session_id", "s1"}}));

  auto failed = client().postJSON(path, json::Json::object(), "tok");
  const auto *e = syncError(failed);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, SyncError::badResponse(500));
  // 200 characters, not bytes: the two-byte character counts once.
  EXPECT_EQ(loggedLines(), (std::vector<std::string>{"POST " + path + " HTTP 500: \xC3\xA9" +
                                                     longBody.substr(0, 199)}));
}

// Where postJSON turns a 409 into an error, this call hands back status and body as an Answer and
// logs nothing, leaving the judgement to the caller.
TEST_F(BackendSyncTest, LockInTransportReturnsEveryStatus) {
  const std::string path = "/tasks/lock-in/heartbeat/";
  // Echoes the device_id it received, so the "d" in the answer proves that the request body
  // arrived.
  backend.respond("POST", path, [](const fakes::RecordedRequest &request) {
    return FakeReply::json({{"detail", json::parse(request.body)->at("device_id")}}, 409);
  });
  BackendSync sync = client();
  LockInTransport &transport = sync;
  auto result = transport.removalRequest("POST", path, json::Json{{"device_id", "d"}}, "tok");
  ASSERT_TRUE(std::holds_alternative<LockInTransport::Answer>(result));
  const auto &answer = std::get<LockInTransport::Answer>(result);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(json::parse(answer.body), (json::Json{{"detail", "d"}}));
  EXPECT_TRUE(loggedLines().empty());

  // Without a body no Content-Type is sent, whatever the method.
  for (const std::string method : {"DELETE", "POST"}) {
    const std::string bodiless = "/tasks/block-lists/pending-actions/42/";
    backend.on(method, bodiless, FakeReply::text("", 204));
    auto answered = transport.removalRequest(method, bodiless, std::nullopt, "tok");
    ASSERT_TRUE(std::holds_alternative<LockInTransport::Answer>(answered)) << method;
    EXPECT_EQ(std::get<LockInTransport::Answer>(answered).status, 204) << method;
    // Both methods use the same path, so the latest request is the one this round sent.
    const auto sent = backend.requestsTo(bodiless).back();
    EXPECT_EQ(sent.method, method);
    EXPECT_FALSE(sent.header("Content-Type")) << method;
  }
}

TEST(BackendSyncParseServerDateTest, WithAndWithoutFraction) {
  constexpr double tenUTC = 1740823200; // 2025-03-01T10:00:00Z
  struct Case {
    const char *text;
    std::optional<double> expected;
  };
  // Ten o'clock at +02:00 is eight o'clock UTC, hence 7200 seconds less, plus the half second. A
  // dot needs digits after it, and a date without a time is refused.
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", tenUTC},
      {"2025-03-01T10:00:00.123456Z", tenUTC + 0.123456},
      {"2025-03-01T10:00:00.5+02:00", tenUTC - 7200 + 0.5},
      {"2025-03-01T10:00:00.Z", std::nullopt},
      {"2025-03-01", std::nullopt},
      {"2025-03-01 10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    const auto parsed = BackendSync::parseServerDate(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_NEAR(*parsed, *c.expected, 1e-6) << c.text;
    }
  }
}

} // namespace
} // namespace qm
