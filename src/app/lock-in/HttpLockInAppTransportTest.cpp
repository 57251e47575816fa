/*
 * Tests the HTTP transport against a fake client, and the queue scheduler that times the lock-in
 * work. A manual executor stands in for the threads and the clock, so nothing runs until a test
 * runs the executor or advances its time.
 */
#include "app/lock-in/HttpLockInAppTransport.h"

#include "app/lock-in/LockInStrictCoverage.h"
#include "app/lock-in/QueueLockInScheduler.h"
#include "base/dispatch/ManualExecutor.h"
#include "platform/fakes/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

class HttpLockInAppTransportTest : public ::testing::Test {
protected:
  // Sends one request and runs the worker; the answer that came back.
  std::optional<LockInAppTransport::Answer> send(LockInAppTransport::Request request) {
    // Stays empty if the completion is never called, which lets the tests tell no call from an
    // answer without a status.
    std::optional<LockInAppTransport::Answer> answer;
    transport.send(std::move(request), [&](LockInAppTransport::Answer a) { answer = a; });
    executor.runUntilIdle();
    return answer;
  }

  // Declared before the transport, whose initializer uses both the executor and the client;
  // members are built in this order.
  dispatch::ManualExecutor executor;
  std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();
  HttpLockInAppTransport transport{http, executor.makeSerialQueue("http")};
};

TEST_F(HttpLockInAppTransportTest, PostsWithTheTokenAndALimit) {
  http->setAnswer([](const platform::HttpRequest &) {
    return platform::HttpResponse{202, {}, "{}"};
  });
  const auto answer =
      send({"POST", "https://api.example.test/tasks/lock-in/observations/", "tok", "{\"a\":1}"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, "{}");
  const auto performed = http->performed();
  ASSERT_EQ(performed.size(), 1u);
  EXPECT_EQ(performed[0].method, "POST");
  EXPECT_EQ(platform::findHeader(performed[0].headers, "Authorization"), "Token tok");
  EXPECT_EQ(platform::findHeader(performed[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(performed[0].body, "{\"a\":1}");
  EXPECT_EQ(performed[0].totalTimeoutSeconds, 15);
  EXPECT_EQ(performed[0].maxBodyBytes, LockInStrictCoverage::maxAnswerBytes);
}

TEST_F(HttpLockInAppTransportTest, NoHttpAnswerAndRefusedUrlsGiveNoStatus) {
  http->setAnswer([](const platform::HttpRequest &) {
    // An error from the client, here an oversized body, must reach the caller as an empty answer
    // and not as a missing one.
    return platform::HttpError{platform::HttpError::Kind::tooLarge, "too large"};
  });
  const auto tooLarge = send({"GET", "https://api.example.test/tasks/strict-mode/", "tok", {}});
  ASSERT_TRUE(tooLarge);
  EXPECT_FALSE(tooLarge->status);
  EXPECT_FALSE(tooLarge->body);
  // A request without a body must not announce a content type.
  EXPECT_FALSE(platform::findHeader(http->performed().at(0).headers, "Content-Type"));

  // One URL without TLS and one that does not parse; both still get a completion. The count below
  // stays at 1, from the oversized request above.
  for (const char *url : {"http://api.example.test/tasks/strict-mode/", "not a url"}) {
    const auto refused = send({"GET", url, "tok", {}});
    ASSERT_TRUE(refused) << url;
    EXPECT_FALSE(refused->status) << url;
  }
  EXPECT_EQ(http->performed().size(), 1u) << "the token never left for a refused URL";
}

TEST(QueueLockInSchedulerTest, OnlyTheNewestActionRuns) {
  dispatch::ManualExecutor executor;
  QueueLockInScheduler scheduler(executor.makeSerialQueue("main"));
  std::vector<int> ran;
  // Due at 10, but the next schedule replaces it, so it must not run when that time passes.
  scheduler.schedule(10, [&] { ran.push_back(1); });
  scheduler.schedule(30, [&] { ran.push_back(2); });
  // At 29 nothing has run; one more second reaches 30 and runs the second action alone.
  executor.advance(29);
  EXPECT_TRUE(ran.empty());
  executor.advance(1);
  EXPECT_EQ(ran, std::vector<int>{2});
}

// The queue's timers stand still while the machine sleeps: a wake runs the
// pending action at once, and only once.
TEST(QueueLockInSchedulerTest, WakeRunsThePendingActionNow) {
  dispatch::ManualExecutor executor;
  QueueLockInScheduler scheduler(executor.makeSerialQueue("main"));
  std::vector<int> ran;
  // A wake with nothing pending has to be harmless, and must not make the action scheduled next
  // run early.
  scheduler.systemDidWake();
  scheduler.schedule(3600, [&] { ran.push_back(1); });
  scheduler.systemDidWake();
  executor.runUntilIdle();
  EXPECT_EQ(ran, std::vector<int>{1});
  // The action has been used up: neither a second wake nor the original timer, due at 3600, may
  // run it again.
  scheduler.systemDidWake();
  executor.advance(3600);
  EXPECT_EQ(ran, std::vector<int>{1});
}

} // namespace
} // namespace qm
