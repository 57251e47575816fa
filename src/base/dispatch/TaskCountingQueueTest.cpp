#include "base/dispatch/TaskCountingQueue.h"

#include "base/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qm::dispatch {
namespace {

TEST(TaskCountingQueueTest, CountsWorkWhenItBeginsHoweverItWasPosted) {
  ManualExecutor executor;
  TaskCountingQueue queue(executor.makeSerialQueue("counted"));
  EXPECT_EQ(queue.name(), "counted");
  std::vector<std::uint64_t> seen;
  const auto note = [&] { seen.push_back(queue.tasksBegun()); };

  queue.async(note);
  queue.asyncAfter(5, note);
  EXPECT_EQ(queue.tasksBegun(), 0u) << "posted, not begun";
  executor.runUntilIdle();
  EXPECT_EQ(queue.tasksBegun(), 1u) << "the delayed work is not due";
  executor.advance(5);
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    note();
    queue.sync(note);
  });
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4})) << "each counts itself";
}

TEST(TaskCountingQueueTest, WaitingIsTheWorkPostedBehindTheRunningTask) {
  ManualExecutor executor;
  TaskCountingQueue queue(executor.makeSerialQueue("counted"));
  std::vector<std::uint64_t> seen;
  const auto note = [&] { seen.push_back(queue.tasksWaiting()); };

  queue.async(note);
  queue.async([] {});
  queue.asyncAfter(5, note);
  EXPECT_EQ(queue.tasksWaiting(), 2u) << "delayed work waits only once it begins";
  executor.runUntilIdle();
  executor.advance(5);
  queue.sync([&] {
    note();
    queue.sync(note);
  });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 0, 0, 0}));
}

TEST(TaskCountingQueueTest, CountsWorkPostedFromManyThreads) {
  TaskCountingQueue queue(SerialQueue::create("counted.threads"));
  constexpr int threads = 4;
  constexpr int perThread = 250;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        if (i % 2 == 0) {
          queue.async([] {});
        } else {
          queue.sync([] {});
        }
      }
    });
  }
  for (auto &poster : posters) {
    poster.join();
  }
  EXPECT_EQ(queue.syncValue([&] { return queue.tasksBegun(); }), threads * perThread + 1u);
}

} // namespace
} // namespace qm::dispatch
