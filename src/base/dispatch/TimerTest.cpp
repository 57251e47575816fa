#include "base/dispatch/Timer.h"

#include "base/dispatch/ManualExecutor.h"
#include "base/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::dispatch {
namespace {

class TimerTest : public ::testing::Test {
protected:
  ManualExecutor ex;
  std::shared_ptr<SerialQueue> queue = ex.makeSerialQueue("test.timer");
  std::vector<double> fired;
  Task record() {
    return [this] { fired.push_back(ex.now()); };
  }
};

TEST_F(TimerTest, RepeatingFirstFiresOneIntervalAfterArmingThenKeepsCadence) {
  auto timer = Timer::repeating(queue, 2, record());
  ex.advance(1.999);
  EXPECT_TRUE(fired.empty());
  ex.advance(0.001);
  EXPECT_EQ(fired, (std::vector<double>{2}));
  ex.advance(6);
  EXPECT_EQ(fired, (std::vector<double>{2, 4, 6, 8}));
}

TEST_F(TimerTest, ArmedInsideWorkCountsFromThatMoment) {
  std::unique_ptr<Timer> timer;
  queue->asyncAfter(5, [&] { timer = Timer::repeating(queue, 1, record()); });
  ex.advance(7.5);
  EXPECT_EQ(fired, (std::vector<double>{6, 7}));
}

TEST_F(TimerTest, OneShotFiresOnce) {
  auto timer = Timer::oneShot(queue, 3, record());
  ex.advance(10);
  EXPECT_EQ(fired, (std::vector<double>{3}));
  EXPECT_EQ(ex.pendingCount(), 0u);
}

TEST_F(TimerTest, CancelStopsFurtherFirings) {
  struct Case {
    const char *name;
    bool repeating;
    double cancelAt;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"repeating after first firing", true, 1.5, {1}},
      {"repeating before arming interval", true, 0.5, {}},
      {"one-shot before firing", false, 0.5, {}},
  };
  for (const auto &c : cases) {
    fired.clear();
    auto timer =
        c.repeating ? Timer::repeating(queue, 1, record()) : Timer::oneShot(queue, 1, record());
    ex.advance(c.cancelAt);
    timer->cancel();
    EXPECT_TRUE(timer->isCancelled()) << c.name;
    ex.advance(5);
    EXPECT_EQ(fired, c.expected) << c.name;
  }
}

TEST_F(TimerTest, CancelFromInsideHandlerStopsFurtherFirings) {
  std::unique_ptr<Timer> timer;
  timer = Timer::repeating(queue, 1, [&] {
    fired.push_back(ex.now());
    if (fired.size() == 2) {
      timer->cancel();
    }
  });
  ex.advance(10);
  EXPECT_EQ(fired, (std::vector<double>{1, 2}));
}

TEST_F(TimerTest, CancelByWorkRunJustBeforeAQueuedFiringWins) {
  std::unique_ptr<Timer> timer;
  // Due at the same instant as the firing but posted first, so it runs first
  // while the firing is already queued behind it.
  queue->asyncAfter(1, [&] { timer->cancel(); });
  timer = Timer::oneShot(queue, 1, record());
  ex.advance(2);
  EXPECT_TRUE(fired.empty());
}

TEST_F(TimerTest, DestroyingCancels) {
  auto timer = Timer::repeating(queue, 1, record());
  ex.advance(1);
  timer.reset();
  ex.advance(5);
  EXPECT_EQ(fired, (std::vector<double>{1}));
}

TEST_F(TimerTest, DestroyingInsideOwnHandlerIsSafe) {
  std::unique_ptr<Timer> timer;
  timer = Timer::repeating(queue, 1, [&] {
    fired.push_back(ex.now());
    timer.reset();
  });
  ex.advance(5);
  EXPECT_EQ(fired, (std::vector<double>{1}));
}

TEST_F(TimerTest, RepeatingWithoutIntervalStillLetsTimeMoveOn) {
  auto timer = Timer::repeating(queue, 0, record());
  ex.advance(0.01);
  EXPECT_EQ(fired.size(), 10u);
  EXPECT_DOUBLE_EQ(ex.now(), 0.01);
}

TEST(TimerRealQueueTest, RepeatingFiresOnItsQueueUntilCancelled) {
  auto queue = SerialQueue::create("test.timer.real");
  Semaphore done;
  int count = 0;
  bool alwaysOnQueue = true;
  std::unique_ptr<Timer> timer;
  queue->sync([&] {
    timer = Timer::repeating(queue, 0.005, [&] {
      alwaysOnQueue = alwaysOnQueue && queue->isCurrent();
      if (++count == 3) {
        timer->cancel();
        done.signal();
      }
    });
  });
  ASSERT_TRUE(done.waitFor(10));
  queue->sync([&] { timer.reset(); });
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(alwaysOnQueue);
}

} // namespace
} // namespace qm::dispatch
