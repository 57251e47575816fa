// Session traffic against a backend that answers nothing in time: the
// fail-closed deadline still holds, and no queue piles up.
#include "daemon/autotrack/AppSessionTestBackend.h"
#include "daemon/core/BlockingEngine.h"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::AppSessionBackend;
using testing::EngineHarness;

// A serial queue whose every task is a request the backend stalls: it holds
// the queue for `stall` seconds of virtual time, and what it posts appears at
// its end. Later tasks wait their turn, as on a real serial queue.
class StalledSerialQueue final : public dispatch::SerialQueue,
                                 public std::enable_shared_from_this<StalledSerialQueue> {
public:
  StalledSerialQueue(std::shared_ptr<dispatch::SerialQueue> inner, double stall)
      : inner_(std::move(inner)), stall_(stall) {}

  const std::string &name() const override { return inner_->name(); }
  void async(dispatch::Task task) override {
    waiting_.push_back(std::move(task));
    maxWaiting = std::max(maxWaiting, waiting_.size());
    if (!busy_) {
      startNext();
    }
  }
  void asyncAfter(double delaySeconds, dispatch::Task task) override {
    inner_->asyncAfter(delaySeconds, [weak = weak_from_this(), task = std::move(task)]() mutable {
      if (auto self = weak.lock()) {
        self->async(std::move(task));
      }
    });
  }
  void sync(const dispatch::Task &task) override { inner_->sync(task); }
  bool isCurrent() const override { return inner_->isCurrent(); }

  std::size_t maxWaiting = 0;

private:
  void startNext() {
    busy_ = true;
    inner_->asyncAfter(stall_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) {
        return;
      }
      auto task = std::move(self->waiting_.front());
      self->waiting_.pop_front();
      task();
      self->busy_ = false;
      if (!self->waiting_.empty()) {
        self->startNext();
      }
    });
  }

  std::shared_ptr<dispatch::SerialQueue> inner_;
  double stall_;
  std::deque<dispatch::Task> waiting_;
  bool busy_ = false;
};

WebAutoTrackSessionState webRow(const std::string &domain) {
  WebAutoTrackSessionState row;
  row.domain = domain;
  row.sessionId = "web-" + domain;
  row.deviceId = "device-A";
  return row;
}

AutoTrackSessionState appSession(const std::string &app) {
  AutoTrackSessionState session;
  session.bundleId = app;
  session.sessionId = "app-" + app;
  session.deviceId = "device-A";
  session.openedAt = 1'767'000'000;
  session.openToken = 3;
  return session;
}

// Every request waits out the client's whole wait (20 s) and fails. No browser
// shows the three web rows, so the web lane owes a CLOSE for each of them too.
TEST(BlockingEngineSessionTrafficTest, FailClosedHoldsWhileEveryRequestStalls) {
  constexpr double stall = 20;
  EngineHarness h;
  const std::vector<std::string> apps = {"com.example.one", "com.example.two"};
  h.seedState([&](BlockingState &state) {
    state.shouldBlock = false;
    state.energy = 10;
    state.deviceId = "device-A";
    state.blockedDomains = {"a.example"};
    state.lastSync = h.clocks->wallSeconds() - 3600;
    state.autoTrackApps = apps;
    state.autoTrackSessions = {appSession(apps[0]), appSession(apps[1])};
    state.webSessions = {webRow("one.example"), webRow("two.example"), webRow("three.example")};
  });
  // Both apps were quit: their CLOSEs are owed and fail on and on; a third
  // tracked app runs without a session, so its OPEN is tried and retried.
  h.bundles->addApp("/Applications/Three.app", "com.example.three");
  h.processes->add(30, "/Applications/Three.app/Contents/MacOS/three", 300);
  auto frame = testing::makeFrame(false, {"a.example"});
  frame.autoTrackApps = {apps[0], apps[1], "com.example.three"};
  h.backend->queued.push_back(frame);
  auto backend = std::make_shared<AppSessionBackend>(h.backend);
  backend->standingOpen = BackendError{SyncError::timeout()};
  h.backend->standingPost = BackendError{SyncError::timeout()};
  auto engine = testing::buildWithAppSessions(h, backend);
  auto syncQueue = std::make_shared<StalledSerialQueue>(engine->syncQueue, stall);
  auto sessionQueue = std::make_shared<StalledSerialQueue>(engine->sessionQueue, stall);
  engine->syncQueue = syncQueue;
  engine->sessionQueue = sessionQueue;
  engine->start();
  ASSERT_FALSE(engine->currentState.shouldBlock);
  ASSERT_EQ(engine->currentState.webSessions->size(), 3u);

  h.executor.advance(BlockingEngine::failClosedAfterSeconds);
  EXPECT_FALSE(engine->currentState.shouldBlock);
  h.executor.advance(BlockingEngine::syncInterval);
  EXPECT_TRUE(engine->currentState.shouldBlock);
  EXPECT_TRUE(h.hasLine("Backend unreachable for 5+ min (or unknown elapsed post-reboot), "
                        "fail-closed: activating blocking"));

  // Session traffic was sent all along, yet never piled up: at most one
  // request per session and kind waited at any time (one OPEN, two app
  // CLOSEs, three web CLOSEs).
  EXPECT_GE(backend->opens.size(), 2u);
  const auto closesOf = [&](const std::string &id) {
    return std::count_if(h.backend->posts.begin(), h.backend->posts.end(),
                         [&](const auto &post) { return post.body["session_id"] == id; });
  };
  for (const auto &app : apps) {
    EXPECT_GE(closesOf("app-" + app), 2);
    EXPECT_LE(closesOf("app-" + app), 8);
  }
  for (const std::string domain : {"one.example", "two.example", "three.example"}) {
    EXPECT_GE(closesOf("web-" + domain), 2);
    EXPECT_LE(closesOf("web-" + domain), 8);
  }
  EXPECT_LE(sessionQueue->maxWaiting, 6u);
  EXPECT_LE(syncQueue->maxWaiting, 2u);
}

} // namespace
} // namespace qm
