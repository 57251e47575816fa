// The server-events client over real HTTP against the fake backend.

#include "daemon/backend/SSEClient.h"

#include "platform/linux/CurlHttpClient.h"
#include "support/FakeBackend.h"
#include "support/Inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qm {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBackend;

// Runs the client on its own queue, with curl as the transport and the fake backend at the other
// end, so no test here controls the timing. Handlers run off the test's thread and just push into
// inboxes; a test waits on an inbox or on the backend's connection count, with a 5 s limit, before
// it checks results.
class SSEClientStreamTest : public ::testing::Test {
protected:
  void SetUp() override {
    // `queue` and `delegateQueue` stay unset, so the client makes one queue and uses it for both.
    SSEClient::Options options;
    options.http = http;
    options.monotonicNow = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    // No jitter: a dropped stream is reopened at once.
    options.randomUnit = [] { return 0.0; };
    options.log = [lines = lines](std::string_view line) { lines->push(std::string(line)); };
    client = SSEClient::create(backend.baseURL(), std::move(options));
    client->setOnEvent([events = events](const SSEClient::SSEEvent &event, const std::string &,
                                         std::int64_t) { events->push(event); });
  }

  void TearDown() override {
    client->disconnect();
    client.reset();
  }

  // Declared first, so destroyed last: it goes after the fixture's own references to the HTTP
  // client and the SSE client.
  FakeBackend backend;
  std::shared_ptr<platform::CurlHttpClient> http = std::make_shared<platform::CurlHttpClient>();
  // Shared with the client's queue: disconnect() takes effect there later, so
  // a reconnect or an event may still arrive after the fixture is gone.
  std::shared_ptr<fakes::Inbox<SSEClient::SSEEvent>> events =
      std::make_shared<fakes::Inbox<SSEClient::SSEEvent>>();
  std::shared_ptr<fakes::Inbox<std::string>> lines = std::make_shared<fakes::Inbox<std::string>>();
  std::shared_ptr<SSEClient> client;
};

TEST_F(SSEClientStreamTest, EventsResumeWithLastEventIdAfterADrop) {
  client->connect("tok", 1, std::nullopt);
  ASSERT_TRUE(backend.events().waitForConnections(1, 5s));
  backend.events().pushComment("hello");
  backend.events().pushEnvelope("blocking_state_changed", {{"n", 1}}, 41);
  backend.events().pushEnvelope("reminder", {{"n", 2}}, 42);
  // Both events must be in before the drop. If the drop came sooner, event 42 could be lost on the
  // way and the second request would not resume after 42. The comment pushed first makes no event
  // and does not count here.
  ASSERT_TRUE(events->waitFor(2, 5s));
  backend.events().drop();
  ASSERT_TRUE(backend.events().waitForConnections(2, 5s));
  backend.events().pushEnvelope("reminder", {{"n", 3}}, 43);
  ASSERT_TRUE(events->waitFor(3, 5s));

  const auto received = events->items();
  EXPECT_EQ(received[0].type, "blocking_state_changed");
  EXPECT_EQ(received[0].data, "{\"n\":1}");
  EXPECT_EQ(received[2].id, 43);
  ASSERT_TRUE(received[0].connectionAnchor);
  EXPECT_TRUE(received[0].connectionAnchor->serverDate);

  const auto requests = backend.requestsTo(FakeBackend::eventsPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Token tok");
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
  EXPECT_FALSE(requests[0].header("Last-Event-ID"));
  EXPECT_EQ(requests[1].header("Last-Event-ID"), "42");
}

TEST_F(SSEClientStreamTest, CRLFServerAndSplitCharactersStillGiveEvents) {
  client->connect("tok", 1, std::nullopt);
  ASSERT_TRUE(backend.events().waitForConnections(1, 5s));
  const std::string envelope = "{\"type\":\"t\",\"data\":\"caf\xC3\xA9\"}";
  // Cuts after the first of the two bytes of the accented letter, so neither push is valid UTF-8
  // alone. The socket may still join both pushes into one read; the result must be the same either
  // way.
  const auto cut = envelope.find('\xC3') + 1;
  backend.events().pushRaw("id: 5\r\ndata: " + envelope.substr(0, cut));
  backend.events().pushRaw(envelope.substr(cut) + "\r\n\r\n");
  ASSERT_TRUE(events->waitFor(1, 5s));
  EXPECT_EQ(events->items()[0].data, "\"caf\xC3\xA9\"");
  EXPECT_EQ(events->items()[0].id, 5);
}

TEST_F(SSEClientStreamTest, CleanEndReconnectsAndErrorStatusIsLogged) {
  fakes::FakeReply busy = fakes::FakeReply::text("try later", 503);
  busy.headers = {{"Retry-After", "0"}};
  backend.enqueue("GET", FakeBackend::eventsPath, busy);
  client->connect("tok", 1, std::nullopt);
  // The 503 is followed by a stream (a Retry-After of 0 adds no wait).
  ASSERT_TRUE(backend.events().waitForConnections(1, 5s));
  backend.events().close();
  ASSERT_TRUE(backend.events().waitForConnections(2, 5s));
  // Read only once the second stream is up: the client reopens after it has handled the end of the
  // first, so both lines are in the log by then.
  const auto logged = lines->items();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "SSE: HTTP 503 body: try later"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "SSE: connection closed"), logged.end());
}

} // namespace
} // namespace qm
