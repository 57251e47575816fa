/*
 * Exercises a serial queue whose work runs inside a GLib main context, using a private context
 * that is iterated only on the test's own thread. Work is posted, from this thread or another, and
 * then iterateUntil pumps the context, so queued tasks run inside that call. State can therefore
 * be checked between posting and running, and most results are plain locals without locks. A wait
 * that reaches its deadline fails the test instead of hanging it.
 */
#include "base/dispatch/glib/MainContextQueue.h"

#include "base/dispatch/Semaphore.h"
#include "base/dispatch/Timer.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qm::dispatch {
namespace {

// A private context iterated on the test's thread, as a toolkit's main loop
// iterates the default one.
class MainContextQueueTest : public ::testing::Test {
protected:
  MainContextQueueTest() : context_(g_main_context_new()) {}
  // Runs after the test body's locals are gone, so the queue has already been dropped; the loop
  // ends once an iteration dispatches nothing.
  ~MainContextQueueTest() override {
    // Let sources of dropped work release what they hold.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  // Iterates the context until the condition holds; false after ten seconds.
  bool iterateUntil(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      // FALSE keeps the iteration from blocking, so the condition and the deadline are looked at
      // again even when no source is ready.
      g_main_context_iteration(context_, FALSE);
      std::this_thread::yield();
    }
    return true;
  }

  GMainContext *context_;
};

TEST_F(MainContextQueueTest, RunsWorkInPostingOrderOnTheIteratingThread) {
  auto queue = MainContextQueue::create("test.glib.order", context_);
  std::vector<int> seen;
  bool allOnThisThread = true;
  const auto self = std::this_thread::get_id();
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) {
      queue->async([&, i] {
        allOnThisThread =
            allOnThisThread && std::this_thread::get_id() == self && queue->isCurrent();
        seen.push_back(i);
      });
    }
  });
  // Joined before the context is iterated, so all 50 tasks are already queued and the next post
  // lands behind them.
  poster.join();
  // Work posted from inside work keeps its place behind what was queued.
  queue->async([&] { queue->async([&] { seen.push_back(99); }); });
  // 50 numbers plus the single 99 make 51; the outer task that posts the 99 records nothing
  // itself.
  ASSERT_TRUE(iterateUntil([&] { return seen.size() == 51; }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  }
  EXPECT_EQ(seen.back(), 99);
  EXPECT_TRUE(allOnThisThread);
}

TEST_F(MainContextQueueTest, IsCurrentOnlyWhereTheContextRuns) {
  auto queue = MainContextQueue::create("test.glib.current", context_);
  // This thread does not own the context between iterations, so it is not current even though it
  // does the iterating.
  EXPECT_FALSE(queue->isCurrent());
  bool otherThreadSaysCurrent = true;
  std::thread([&] { otherThreadSaysCurrent = queue->isCurrent(); }).join();
  EXPECT_FALSE(otherThreadSaysCurrent);
  bool inside = false;
  queue->async([&] { inside = queue->isCurrent(); });
  // The flag turns true only if isCurrent() was true inside the task, so this wait checks the
  // value as well as the run.
  ASSERT_TRUE(iterateUntil([&] { return inside; }));
}

TEST_F(MainContextQueueTest, SyncFromAnotherThreadWaitsForTheContextAndRunsInlineInside) {
  auto queue = MainContextQueue::create("test.glib.sync", context_);
  int answer = 0;
  bool inlineRan = false;
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    answer = queue->syncValue([&] {
      // The only iterating thread is busy with the outer task here, so a nested sync that queued
      // its work and waited would never return.
      queue->sync([&] { inlineRan = true; });
      return 42;
    });
    finished = true;
  });
  ASSERT_TRUE(iterateUntil([&] { return finished.load(); }));
  // The caller writes the answer after its sync returns, so it is read only after the join.
  caller.join();
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(inlineRan);
}

TEST_F(MainContextQueueTest, DelayedWorkRunsInDeadlineOrderAndNoSooner) {
  auto queue = MainContextQueue::create("test.glib.after", context_);
  std::vector<std::string> seen;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration lateElapsed{};
  // Posted latest deadline first, so posting order would give a different result from the expected
  // one.
  queue->asyncAfter(0.05, [&] {
    lateElapsed = std::chrono::steady_clock::now() - start;
    seen.push_back("late");
  });
  queue->asyncAfter(0.01, [&] { seen.push_back("early"); });
  queue->asyncAfter(-1, [&] { seen.push_back("now"); });
  ASSERT_TRUE(iterateUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"now", "early", "late"}));
  EXPECT_GE(lateElapsed, std::chrono::milliseconds(50));
}

TEST_F(MainContextQueueTest, DroppingTheQueueDropsDelayedWorkButFinishesReadyWork) {
  auto queue = MainContextQueue::create("test.glib.drop", context_);
  auto held = std::make_shared<int>(0);
  bool readyRan = false;
  bool delayedRan = false;
  queue->async([&] { readyRan = true; });
  queue->asyncAfter(0.01, [&delayedRan, held] { delayedRan = true; });
  // Destroys the pending delayed source and the captured copy with it, which takes the count of
  // held from 2 back to 1.
  queue.reset();
  // The delayed task's captures are released with the queue, not leaked.
  EXPECT_EQ(held.use_count(), 1);
  ASSERT_TRUE(iterateUntil([&] { return readyRan; }));
  // Three times the 10 ms delay, during which the context keeps being iterated, so a timer still
  // attached would have fired.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  ASSERT_TRUE(iterateUntil([&] { return std::chrono::steady_clock::now() > until; }));
  EXPECT_FALSE(delayedRan);
}

TEST_F(MainContextQueueTest, CarriesTimers) {
  auto queue = MainContextQueue::create("test.glib.timer", context_);
  int fired = 0;
  auto timer = Timer::repeating(queue, 0.005, [&] { ++fired; });
  ASSERT_TRUE(iterateUntil([&] { return fired >= 3; }));
  timer->cancel();
  // Ticks need an iteration, and none happens between the cancel and this snapshot; the 20 ms that
  // follow would fit about four more.
  const int atCancel = fired;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  ASSERT_TRUE(iterateUntil([&] { return std::chrono::steady_clock::now() > until; }));
  EXPECT_EQ(fired, atCancel);
}

} // namespace
} // namespace qm::dispatch
