#include "platform/linux/CurlHttpClient.h"

#include "base/dispatch/ManualExecutor.h"
#include "base/dispatch/RefusedThreadStarts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qm::platform {
namespace {

using std::chrono::milliseconds;

// A transfer waits for its sockets as long as its own deadline allows; one
// without a deadline (an event stream) must not wake every second for
// nothing, and one with a deadline must not sleep past it.
TEST(CurlHttpClientTest, OneWaitLastsUntilTheDeadlineOrLongWithoutOne) {
  const struct {
    std::optional<milliseconds> untilDeadline;
    int expected;
  } cases[] = {
      {std::nullopt, 60'000},          {milliseconds(0), 1},
      {milliseconds(249), 250},        {milliseconds(4'999), 5'000},
      {milliseconds(600'000), 60'000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CurlHttpClient::pollWaitMilliseconds(c.untilDeadline), c.expected)
        << (c.untilDeadline ? c.untilDeadline->count() : -1);
  }
}

// A stream the machine has no thread for fails at once, on its delegate
// queue, so its owner retries it as any lost stream; nothing throws.
TEST(CurlHttpClientTest, AStreamRefusedItsThreadFailsAtOnce) {
  dispatch::ManualExecutor executor;
  auto delegate = executor.makeSerialQueue("test.stream-delegate");
  dispatch::testing::RefusedThreadStarts machine;
  CurlHttpClient client;
  HttpRequest request;
  // Nothing is sent: the transfer never starts.
  request.url = "http://127.0.0.1:9/events";
  std::optional<std::optional<HttpError>> completed;
  HttpStreamHandlers handlers;
  handlers.onComplete = [&](std::optional<HttpError> error) { completed = error; };
  ASSERT_NO_THROW(client.openStream(request, std::move(handlers), delegate));
  executor.runUntilIdle();
  ASSERT_TRUE(completed);
  ASSERT_TRUE(*completed);
  EXPECT_EQ((*completed)->kind, HttpError::Kind::other);
}

} // namespace
} // namespace qm::platform
