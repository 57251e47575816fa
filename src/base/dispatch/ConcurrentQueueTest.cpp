#include "base/dispatch/ConcurrentQueue.h"

#include "base/dispatch/RefusedThreadStarts.h"
#include "base/dispatch/Semaphore.h"
#include "support/NamedThreadCount.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace qm::dispatch {
namespace {

TEST(ConcurrentQueueTest, RunsAtMostWidthTasksAtOnce) {
  auto pool = ConcurrentQueue::create("test.pool", 2);
  Semaphore started;
  Semaphore gate;
  Semaphore done;
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  constexpr int tasks = 6;
  for (int i = 0; i < tasks; ++i) {
    pool->async([&] {
      const int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      started.signal();
      gate.wait();
      --active;
      done.signal();
    });
  }
  // Both threads get going in parallel, and a third task does not start
  // while they are held.
  ASSERT_TRUE(started.waitFor(10));
  ASSERT_TRUE(started.waitFor(10));
  EXPECT_FALSE(started.waitFor(0.05));
  for (int i = 0; i < tasks; ++i) {
    gate.signal();
  }
  for (int i = 0; i < tasks; ++i) {
    ASSERT_TRUE(done.waitFor(10));
  }
  EXPECT_EQ(peak.load(), 2);
}

// Work starts a thread only where no idle or just-started thread will take
// it: a few tasks on a wide pool start a few threads, never the width.
TEST(ConcurrentQueueTest, StartsAThreadOnlyForWorkNoOtherThreadWillTake) {
  const struct {
    std::size_t width;
    int tasks;
    std::size_t starts;
  } cases[] = {{8, 1, 1}, {8, 3, 3}, {2, 5, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tasks);
    testing::RefusedThreadStarts machine;
    machine.refuse(false);
    Semaphore gate;
    {
      auto pool = ConcurrentQueue::create("test.few-starts", c.width);
      for (int i = 0; i < c.tasks; ++i) {
        pool->async([&] { gate.wait(); });
      }
      EXPECT_EQ(machine.attempts(), c.starts);
      for (int i = 0; i < c.tasks; ++i) {
        gate.signal();
      }
    }
  }
}

TEST(ConcurrentQueueTest, DestructionFinishesQueuedWork) {
  auto pool = ConcurrentQueue::create("test.pool", 3);
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    pool->async([&] { ++finished; });
  }
  pool.reset();
  EXPECT_EQ(finished.load(), 20);
}

// Threads that had no work for the idle time end; new work starts them again,
// up to the width.
TEST(ConcurrentQueueTest, IdleThreadsEndAndComeBackForWork) {
  auto pool = ConcurrentQueue::create("test.idle-pool", 3, 0.02);
  for (int round = 0; round < 2; ++round) {
    Semaphore started;
    Semaphore gate;
    Semaphore done;
    for (int i = 0; i < 3; ++i) {
      pool->async([&] {
        started.signal();
        gate.wait();
        done.signal();
      });
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(started.waitFor(10));
    }
    EXPECT_EQ(qm::testing::namedThreadCount("idle-pool"), 3u);
    for (int i = 0; i < 3; ++i) {
      gate.signal();
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(done.waitFor(10));
    }
    ASSERT_TRUE(
        qm::testing::waitFor(10, [] { return qm::testing::namedThreadCount("idle-pool") == 0; }));
  }
}

// A pool that lives as long as the process (as the daemon's resolver pool
// does) leaves no ended worker unjoined behind it: the thread sanitizer,
// which runs this test, reports such a thread as leaked when the process ends.
TEST(ConcurrentQueueTest, AnEndedWorkerOfAPoolThatOutlivesTheTestIsNotLeftUnjoined) {
  static const auto *lasting =
      new std::shared_ptr<ConcurrentQueue>(ConcurrentQueue::create("test.lasting-pool", 2, 0.01));
  Semaphore done;
  (*lasting)->async([&] { done.signal(); });
  ASSERT_TRUE(done.waitFor(10));
  ASSERT_TRUE(
      qm::testing::waitFor(10, [] { return qm::testing::namedThreadCount("lasting-pool") == 0; }));
}

// A task offered while no worker is free and none can start stays with the
// caller, untouched, to run itself; one offered to a free worker runs there.
TEST(ConcurrentQueueTest, TryAsyncLeavesTheTaskWithTheCallerWhenNoWorkerCanTakeIt) {
  testing::RefusedThreadStarts machine;
  machine.refuse(false);
  auto pool = ConcurrentQueue::create("test.try", 2);
  Semaphore ran;
  Task task = [&] { ran.signal(); };
  ASSERT_TRUE(pool->tryAsync(task));
  EXPECT_TRUE(ran.waitFor(5.0));

  auto starved = ConcurrentQueue::create("test.try-starved", 2);
  machine.refuse(true);
  bool here = false;
  Task offered = [&] { here = true; };
  EXPECT_FALSE(starved->tryAsync(offered));
  ASSERT_TRUE(offered);
  offered();
  EXPECT_TRUE(here);
  machine.refuse(false);
}

} // namespace
} // namespace qm::dispatch
