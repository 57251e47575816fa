#include "base/dispatch/ThreadStart.h"

#include "base/dispatch/ConcurrentQueue.h"
#include "base/dispatch/RefusedThreadStarts.h"
#include "base/dispatch/Semaphore.h"
#include "base/dispatch/SerialQueue.h"
#include "support/NamedThreadCount.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::dispatch {
namespace {

constexpr double generousWait = 10;

bool waitUntil(const std::function<bool()> &holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every kind of queue, made and fed while the machine refuses threads.
struct QueueKind {
  const char *name;
  std::function<std::function<void(Task)>(const std::string &)> make;
};

const QueueKind queueKinds[] = {
    {"serial",
     [](const std::string &name) {
       auto queue = SerialQueue::create(name);
       return std::function<void(Task)>([queue](Task task) { queue->async(std::move(task)); });
     }},
    {"serial-delayed",
     [](const std::string &name) {
       auto queue = SerialQueue::create(name);
       return std::function<void(Task)>(
           [queue](Task task) { queue->asyncAfter(0, std::move(task)); });
     }},
    {"kept-serial",
     [](const std::string &name) {
       auto queue = SerialQueue::createKept(name);
       return std::function<void(Task)>([queue](Task task) { queue->async(std::move(task)); });
     }},
    {"pool",
     [](const std::string &name) {
       auto queue = ConcurrentQueue::create(name, 1);
       return std::function<void(Task)>([queue](Task task) { queue->async(std::move(task)); });
     }},
    {"kept-pool",
     [](const std::string &name) {
       auto queue = ConcurrentQueue::createKeeping(name, 1, 1);
       return std::function<void(Task)>([queue](Task task) { queue->async(std::move(task)); });
     }},
};

std::size_t linesStarting(const std::vector<std::string> &lines, const std::string &start) {
  std::size_t count = 0;
  for (const auto &line : lines) {
    count += line.rfind(start, 0) == 0 ? 1 : 0;
  }
  return count;
}

// A queue whose thread the machine refuses keeps its work: nothing throws
// out of it, the start is retried for as long as the shortage lasts with
// one line for the whole episode, and once threads come back the work runs,
// in order, without anyone posting more.
TEST(ThreadStartTest, AQueueRefusedItsThreadKeepsItsWorkAndRetries) {
  for (const auto &kind : queueKinds) {
    SCOPED_TRACE(kind.name);
    testing::RefusedThreadStarts machine;
    const std::string name = std::string("test.refused.") + kind.name;
    std::function<void(Task)> post;
    ASSERT_NO_THROW(post = kind.make(name));

    std::mutex lock;
    std::vector<int> ran;
    Semaphore last;
    for (int i = 0; i < 3; ++i) {
      ASSERT_NO_THROW(post([&, i] {
        std::lock_guard guard(lock);
        ran.push_back(i);
        if (i == 2) {
          last.signal();
        }
      }));
    }
    const auto refusedSoFar = machine.refusals();
    ASSERT_TRUE(waitUntil([&] { return machine.refusals() >= refusedSoFar + 3; }));
    {
      std::lock_guard guard(lock);
      EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(linesStarting(machine.lines(), "cannot start a thread for "), 1u);

    machine.refuse(false);
    ASSERT_TRUE(last.waitFor(generousWait));
    std::lock_guard guard(lock);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    const auto lines = machine.lines();
    EXPECT_EQ(linesStarting(lines, "cannot start a thread for "), 1u);
    EXPECT_EQ(linesStarting(lines, "started a thread for "), 1u);
  }
}

// A kept queue's thread is there before any work comes, and stays.
TEST(ThreadStartTest, AKeptQueueHoldsItsThreadFromTheStart) {
  auto serial = SerialQueue::createKept("test.kept-serial");
  auto pool = ConcurrentQueue::createKeeping("test.kept-pool", 4, 2);
  EXPECT_TRUE(
      qm::testing::waitFor(10, [] { return qm::testing::namedThreadCount("kept-serial") == 1; }));
  EXPECT_TRUE(
      qm::testing::waitFor(10, [] { return qm::testing::namedThreadCount("kept-pool") == 2; }));
}

// Retries back off, doubling up to their bound; an episode's lines name the
// starter, why it was refused and how many starts it took.
TEST(ThreadStartTest, AnEpisodeBacksOffAndIsLoggedAtItsEdges) {
  testing::RefusedThreadStarts machine;
  machine.refuse(false);
  StartEpisode episode("a thread for queue test.episode");
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(static_cast<long>(episode.refused(EAGAIN).count()));
  }
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_TRUE(episode.ongoing());
  episode.started();
  episode.started();
  EXPECT_FALSE(episode.ongoing());
  EXPECT_EQ(episode.refused(EAGAIN).count(), 10);
  EXPECT_EQ(machine.lines(),
            (std::vector<std::string>{
                "cannot start a thread for queue test.episode: Resource temporarily unavailable; "
                "trying again",
                "started a thread for queue test.episode after 9 refused starts",
                "cannot start a thread for queue test.episode: Resource temporarily unavailable; "
                "trying again",
            }));
}

// A thread a program cannot do without is tried until the machine gives it,
// backing off; a stop asked for meanwhile ends the tries.
TEST(ThreadStartTest, AThreadMadeAtStartIsTriedUntilItStartsOrTheProgramStops) {
  testing::RefusedThreadStarts machine;
  std::vector<long> waits;
  const auto sleep = [&](std::chrono::milliseconds wait) {
    waits.push_back(static_cast<long>(wait.count()));
    machine.refuse(waits.size() < 3);
  };
  Semaphore ran;
  auto thread = threads::startRetrying([&] { ran.signal(); }, "a reader", nullptr, sleep);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(ran.waitFor(generousWait));
  thread->join();
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40}));
  EXPECT_EQ(machine.lines().size(), 2u);

  machine.refuse(true);
  int asked = 0;
  EXPECT_FALSE(threads::startRetrying([] {}, "a reader", [&] { return ++asked == 2; },
                                      [](std::chrono::milliseconds) {}));
  EXPECT_EQ(asked, 2);
}

} // namespace
} // namespace qm::dispatch
