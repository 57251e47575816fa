#include "base/dispatch/SerialQueue.h"

#include "base/dispatch/DeadlineAlarm.h"
#include "base/dispatch/RefusedThreadStarts.h"
#include "base/dispatch/Semaphore.h"
#include "base/dispatch/ThreadName.h"
#include "support/NamedThreadCount.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace qm::dispatch {
namespace {

constexpr double generousWait = 10;

TEST(SerialQueueTest, RunsWorkInPostingOrder) {
  auto queue = SerialQueue::create("test.order");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) {
    queue->async([&seen, i] { seen.push_back(i); });
  }
  const auto copy = queue->syncValue([&] { return seen; });
  ASSERT_EQ(copy.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(copy[static_cast<std::size_t>(i)], i);
  }
}

TEST(SerialQueueTest, SyncFromOwnWorkRunsInline) {
  auto queue = SerialQueue::create("test.inline");
  Semaphore done;
  bool ranInline = false;
  queue->async([&] {
    queue->sync([&] { ranInline = queue->isCurrent(); });
    EXPECT_EQ(queue->syncValue([] { return 7; }), 7);
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(generousWait));
  EXPECT_TRUE(ranInline);
}

TEST(SerialQueueTest, IsCurrentOnlyOnItsOwnThread) {
  auto a = SerialQueue::create("test.a");
  auto b = SerialQueue::create("test.b");
  EXPECT_FALSE(a->isCurrent());
  EXPECT_TRUE(a->syncValue([&] { return a->isCurrent() && !b->isCurrent(); }));
  EXPECT_TRUE(a->syncValue(
      [&] { return b->syncValue([&] { return b->isCurrent() && !a->isCurrent(); }); }));
}

TEST(SerialQueueTest, AsyncAfterRunsInDeadlineOrderNoSooner) {
  auto queue = SerialQueue::create("test.after");
  Semaphore done;
  std::vector<std::string> seen;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstAfter{};
  // The gap leaves room for a slow start of the queue's thread: deadlines
  // count from each post.
  queue->asyncAfter(0.3, [&] {
    seen.push_back("later");
    done.signal();
  });
  queue->asyncAfter(0.01, [&] {
    firstAfter = std::chrono::steady_clock::now() - start;
    seen.push_back("sooner");
    done.signal();
  });
  queue->async([&] { seen.push_back("now"); });
  ASSERT_TRUE(done.waitFor(generousWait));
  ASSERT_TRUE(done.waitFor(generousWait));
  queue->sync([] {});
  EXPECT_EQ(seen, (std::vector<std::string>{"now", "sooner", "later"}));
  EXPECT_GE(firstAfter, std::chrono::milliseconds(10));
}

// The thread waits for the earliest deadline while new delayed work grows
// the heap under it; under the address sanitizer a wait left holding the old
// storage is caught.
TEST(SerialQueueTest, DelayedWorkPostedDuringAWaitForAnEarlierDeadline) {
  auto queue = SerialQueue::create("test.after.grow");
  Semaphore done;
  int ran = 0;
  for (int round = 0; round < 64; ++round) {
    queue->sync([] {});
    // Never due: the heap keeps growing, so its storage moves now and then.
    queue->asyncAfter(3600, [] {});
    queue->asyncAfter(0, [&] {
      ++ran;
      done.signal();
    });
    ASSERT_TRUE(done.waitFor(generousWait));
  }
  EXPECT_EQ(ran, 64);
}

TEST(SerialQueueTest, DestructionFinishesQueuedWorkAndDropsDelayedWork) {
  auto queue = SerialQueue::create("test.teardown");
  Semaphore gate;
  int finished = 0;
  auto delayedCapture = std::make_shared<int>(0);
  std::weak_ptr<int> delayedWeak = delayedCapture;
  queue->async([&] { gate.wait(); });
  for (int i = 0; i < 5; ++i) {
    queue->async([&] { ++finished; });
  }
  queue->asyncAfter(3600, [capture = std::move(delayedCapture)] {});
  gate.signal();
  queue.reset();
  EXPECT_EQ(finished, 5);
  EXPECT_TRUE(delayedWeak.expired());
}

TEST(SerialQueueTest, LastReferenceDroppedInsideOwnWork) {
  auto queue = SerialQueue::create("test.self");
  Semaphore done;
  queue->async([q = queue, &done]() mutable {
    q.reset();
    done.signal();
  });
  queue.reset();
  ASSERT_TRUE(done.waitFor(generousWait));
}

// An idle queue holds no thread; work, due or delayed, brings one back, and
// the queue is still the same queue to its work.
TEST(SerialQueueTest, IdleThreadEndsAndComesBackForWork) {
  auto queue = SerialQueue::create("test.idle-serial", 0.02);
  EXPECT_EQ(qm::testing::namedThreadCount("idle-serial"), 0u);
  EXPECT_TRUE(queue->syncValue([&] { return queue->isCurrent(); }));
  ASSERT_TRUE(
      qm::testing::waitFor(10, [] { return qm::testing::namedThreadCount("idle-serial") == 0; }));

  Semaphore done;
  std::vector<std::string> seen;
  queue->asyncAfter(0.1, [&] {
    seen.push_back("delayed");
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(generousWait));
  ASSERT_TRUE(
      qm::testing::waitFor(10, [] { return qm::testing::namedThreadCount("idle-serial") == 0; }));
  queue->async([&] { seen.push_back("again"); });
  queue->sync([] {});
  EXPECT_EQ(seen, (std::vector<std::string>{"delayed", "again"}));
}

// A thread left with only work due beyond its idle limit ends; the work still
// runs on the queue when it comes due, no sooner, and earlier work posted
// meanwhile runs at its own time.
TEST(SerialQueueTest, AThreadWaitingOnlyForFarWorkEndsAndTheWorkRunsWhenDue) {
  auto queue = SerialQueue::create("test.far-serial", 0.01);
  const auto posted = std::chrono::steady_clock::now();
  std::atomic<bool> farRan = false;
  Semaphore farDone;
  std::chrono::steady_clock::time_point farRanAt;
  bool farOnQueue = false;
  // Posted from the queue's own thread, so that thread is there to end.
  queue->sync([&] {
    queue->asyncAfter(3600, [] {});
    queue->asyncAfter(3, [&] {
      farRanAt = std::chrono::steady_clock::now();
      farOnQueue = queue->isCurrent();
      farRan = true;
      farDone.signal();
    });
  });
  ASSERT_TRUE(
      qm::testing::waitFor(10, [] { return qm::testing::namedThreadCount("far-serial") == 0; }));
  EXPECT_FALSE(farRan);

  Semaphore earlierDone;
  queue->asyncAfter(0.05, [&] { earlierDone.signal(); });
  ASSERT_TRUE(earlierDone.waitFor(2));
  EXPECT_FALSE(farRan);

  ASSERT_TRUE(farDone.waitFor(generousWait));
  EXPECT_GE(farRanAt - posted, std::chrono::seconds(3));
  EXPECT_TRUE(farOnQueue);
}

// A queue whose thread has ended while it waits for far work still drops that
// work when it goes, and the alarm's later call finds nothing to start.
TEST(SerialQueueTest, AQueueGoneWhileItsFarWorkWaitsDropsTheWork) {
  auto queue = SerialQueue::create("test.far-gone", 0.01);
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> captureWeak = capture;
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  queue->sync([&] { queue->asyncAfter(0.3, [capture = std::move(capture)] {}); });
  ASSERT_TRUE(
      qm::testing::waitFor(10, [] { return qm::testing::namedThreadCount("far-gone") == 0; }));
  queue.reset();
  EXPECT_TRUE(captureWeak.expired());
  // Bookings ring in deadline order: once this one rings the queue's has too.
  Semaphore rang;
  DeadlineAlarm::shared().at(due + std::chrono::milliseconds(1), [&] { rang.signal(); });
  ASSERT_TRUE(rang.waitFor(generousWait));
  EXPECT_EQ(qm::testing::namedThreadCount("far-gone"), 0u);
}

// A queue that lives as long as the process leaves no ended thread unjoined
// behind it: the thread sanitizer, which runs this test, reports such a
// thread as leaked when the process ends.
TEST(SerialQueueTest, AnEndedThreadOfAQueueThatOutlivesTheTestIsNotLeftUnjoined) {
  static const auto *lasting =
      new std::shared_ptr<SerialQueue>(SerialQueue::create("test.lasting-serial", 0.01));
  (*lasting)->sync([] {});
  ASSERT_TRUE(qm::testing::waitFor(
      10, [] { return qm::testing::namedThreadCount("lasting-serial") == 0; }));
}

TEST(SerialQueueTest, ThreadCarriesShortenedName) {
  auto queue = SerialQueue::create("com.corvanta.daemon.backend-sync-stream");
  EXPECT_EQ(queue->name(), "com.corvanta.daemon.backend-sync-stream");
  const auto threadName = queue->syncValue([] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return std::string(buffer);
  });
  EXPECT_EQ(threadName, "backend-sync-st");
}

TEST(SerialQueueTest, ShortThreadNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"com.corvanta.daemon.policy", "policy"},
      {"plain", "plain"},
      {"averyveryverylongname", "averyveryverylo"},
      {"trailing.dot.", "dot"},
      {"", "queue"},
      {"...", "queue"},
  };
  for (const auto &[name, expected] : cases) {
    EXPECT_EQ(detail::shortThreadName(name), expected) << name;
  }
}

// A queue on the reserve alone starts no thread of its own, even while the
// machine has threads to spare: its work, delayed work too, runs in order on
// the reserve's thread, as its own.
TEST(SerialQueueReserveTest, AQueueOnTheReserveRunsThereWithoutAThreadOfItsOwn) {
  const auto onReserve = SerialQueue::createOnReserve("test.on-reserve");
  const auto threadName = [] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return std::string(name);
  };
  std::mutex lock;
  std::vector<std::string> seen;
  Semaphore done;
  for (int item = 0; item < 3; ++item) {
    onReserve->async([&, item] {
      std::lock_guard guard(lock);
      seen.push_back(std::to_string(item) + (onReserve->isCurrent() ? ":" : "!") + threadName());
    });
  }
  onReserve->asyncAfter(0.05, [&] {
    {
      std::lock_guard guard(lock);
      seen.push_back("later:" + threadName());
    }
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(generousWait));
  std::lock_guard guard(lock);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"0:reserve", "1:reserve", "2:reserve", "later:reserve"}));
}

} // namespace
} // namespace qm::dispatch

namespace qm::dispatch {
namespace {

// While the machine refuses threads, a queue that may lean on the reserve
// still runs its work, in order and as itself; a plain queue's work waits
// for a thread of its own, which it gets once the shortage ends.
TEST(SerialQueueReserveTest, WorkRunsOnTheReserveWhileThreadsAreRefused) {
  testing::RefusedThreadStarts machine;
  machine.refuse(false);
  const auto reserved = SerialQueue::createWithReserve("test.reserved");
  const auto plain = SerialQueue::create("test.plain");
  machine.refuse(true);
  std::mutex lock;
  std::vector<int> order;
  Semaphore done;
  for (int item = 0; item < 5; ++item) {
    reserved->async([&, item] {
      std::lock_guard guard(lock);
      order.push_back(reserved->isCurrent() ? item : -1);
      if (item == 4) {
        done.signal();
      }
    });
  }
  Semaphore plainRan;
  plain->async([&] { plainRan.signal(); });
  ASSERT_TRUE(done.waitFor(5.0));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  EXPECT_FALSE(plainRan.waitFor(0.2));
  // Delayed work comes due on the reserve too.
  Semaphore later;
  reserved->asyncAfter(0.05, [&] { later.signal(); });
  EXPECT_TRUE(later.waitFor(5.0));
  machine.refuse(false);
  EXPECT_TRUE(plainRan.waitFor(10.0));
}

} // namespace
} // namespace qm::dispatch
