/*
 * Checks the virtual-time executor by posting closures to its queues and driving them from the
 * test's thread. The closures record what ran and at which virtual time, so order and timing can
 * be compared exactly without real waiting. Queues made by one executor share its pending items
 * and its clock, which is why work on different queues interleaves in a single order.
 */
#include "base/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qm::dispatch {
namespace {

struct Ran {
  std::string what;
  double at;
};

TEST(ManualExecutorTest, RunsInDueOrderAndPostingOrderForEqualTimes) {
  ManualExecutor ex;
  auto a = ex.makeSerialQueue("test.a");
  auto b = ex.makeSerialQueue("test.b");
  std::vector<Ran> ran;
  auto record = [&](std::string what) {
    return [&ran, &ex, what] { ran.push_back({what, ex.now()}); };
  };
  // Posted out of due order on purpose: a0 and b0 are due at 0, b1 and a1 at 1, a2 at 2. At time
  // 1, b1 precedes a1 because it was posted first, whichever queue it belongs to.
  a->asyncAfter(2, record("a2"));
  b->asyncAfter(1, record("b1"));
  a->async(record("a0"));
  a->asyncAfter(1, record("a1"));
  b->async(record("b0"));

  ex.advance(2);

  const std::vector<std::pair<std::string, double>> expected = {
      {"a0", 0}, {"b0", 0}, {"b1", 1}, {"a1", 1}, {"a2", 2}};
  ASSERT_EQ(ran.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ran[i].what, expected[i].first) << i;
    EXPECT_DOUBLE_EQ(ran[i].at, expected[i].second) << i;
  }
  EXPECT_EQ(ex.pendingCount(), 0u);
}

TEST(ManualExecutorTest, ReportsEachStepOfTimeAndEndsAtTheTarget) {
  std::vector<double> steps;
  ManualExecutor ex([&](double step) { steps.push_back(step); });
  auto q = ex.makeSerialQueue("test.q");
  q->asyncAfter(1, [] {});
  q->asyncAfter(3, [] {});
  q->asyncAfter(3, [] {});

  ex.advance(5);

  // Time moves 0 to 1, 1 to 3, then 3 to the target 5. The second item due at 3 moves no time, so
  // it reports no step.
  EXPECT_EQ(steps, (std::vector<double>{1, 2, 2}));
  EXPECT_DOUBLE_EQ(ex.now(), 5);
}

TEST(ManualExecutorTest, RunsWorkPostedDuringAdvanceWhenDueInsideTheWindow) {
  ManualExecutor ex;
  auto q = ex.makeSerialQueue("test.q");
  std::vector<Ran> ran;
  q->asyncAfter(1, [&] {
    ran.push_back({"first", ex.now()});
    q->async([&] { ran.push_back({"now", ex.now()}); });
    q->asyncAfter(1, [&] { ran.push_back({"later", ex.now()}); });
    // Posted at time 1, so due at 6: beyond the first window, which ends at 3, and exactly on the
    // end of the second, which still counts as inside.
    q->asyncAfter(5, [&] { ran.push_back({"outside", ex.now()}); });
  });

  ex.advance(3);

  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[1].what, "now");
  EXPECT_DOUBLE_EQ(ran[1].at, 1);
  EXPECT_EQ(ran[2].what, "later");
  EXPECT_DOUBLE_EQ(ran[2].at, 2);
  EXPECT_EQ(ex.pendingCount(), 1u);
  EXPECT_DOUBLE_EQ(ex.now(), 3);

  ex.advance(3);
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_DOUBLE_EQ(ran[3].at, 6);
}

TEST(ManualExecutorTest, SmallStepsAddUpExactly) {
  ManualExecutor ex;
  auto q = ex.makeSerialQueue("test.q");
  int ran = 0;
  q->asyncAfter(0.3, [&] { ++ran; });
  // Each step adds 100,000,000 ns, so the third reaches 300,000,000 ns, exactly when the task is
  // due.
  for (int i = 0; i < 3; ++i) {
    ex.advance(0.1);
  }
  EXPECT_EQ(ran, 1);
}

TEST(ManualExecutorTest, RunUntilIdleRunsChainedWorkButDoesNotMoveTime) {
  ManualExecutor ex;
  auto q = ex.makeSerialQueue("test.q");
  auto pool = ex.makeConcurrentQueue("test.pool");
  std::vector<std::string> ran;
  q->async([&] {
    ran.push_back("one");
    // Due at the current time, so the same run picks it up, though it goes to another queue.
    pool->async([&] { ran.push_back("two"); });
  });
  q->asyncAfter(0.5, [&] { ran.push_back("future"); });

  ex.runUntilIdle();

  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
  EXPECT_DOUBLE_EQ(ex.now(), 0);
  EXPECT_EQ(ex.pendingCount(), 1u);
}

TEST(ManualExecutorTest, IsCurrentInsideTasksAndInlineSync) {
  ManualExecutor ex;
  auto a = ex.makeSerialQueue("test.a");
  auto b = ex.makeSerialQueue("test.b");
  EXPECT_FALSE(a->isCurrent());
  bool onA = false;
  bool onBInsideSync = false;
  bool onAAfterSync = false;
  a->async([&] {
    onA = a->isCurrent() && !b->isCurrent();
    // The inline sync marks the thread with b's id, then puts a's id back when it returns.
    b->sync([&] { onBInsideSync = b->isCurrent() && !a->isCurrent(); });
    onAAfterSync = a->isCurrent();
  });
  ex.runUntilIdle();
  EXPECT_TRUE(onA);
  EXPECT_TRUE(onBInsideSync);
  EXPECT_TRUE(onAAfterSync);
  EXPECT_FALSE(a->isCurrent());
  // Nothing drives the executor here, so this result depends on the task running inline.
  EXPECT_EQ(a->syncValue([&] { return a->isCurrent(); }), true);
}

TEST(ManualExecutorTest, WorkPostedFromAnotherThreadRunsOnlyWhenDriven) {
  ManualExecutor ex;
  auto q = ex.makeSerialQueue("test.q");
  std::thread::id ranOn;
  std::thread poster([&] { q->async([&] { ranOn = std::this_thread::get_id(); }); });
  // Joining first makes sure the post has happened before the count is read.
  poster.join();
  EXPECT_EQ(ex.pendingCount(), 1u);
  ex.runUntilIdle();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ManualExecutorTest, DestructionReleasesPendingWorkThatHoldsItsQueue) {
  std::weak_ptr<SerialQueue> weak;
  std::shared_ptr<SerialQueue> outlives;
  {
    ManualExecutor ex;
    auto q = ex.makeSerialQueue("test.q");
    weak = q;
    // The pending task holds q, q holds the executor's state, and that state holds the task: a
    // cycle that only dropping the pending work breaks.
    q->asyncAfter(10, [q] { q->async([] {}); });
    outlives = ex.makeSerialQueue("test.outlives");
  }
  EXPECT_TRUE(weak.expired());
  outlives->async([] {}); // dropped quietly once the executor is gone
}

} // namespace
} // namespace qm::dispatch
