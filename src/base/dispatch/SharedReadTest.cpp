#include "base/dispatch/SharedRead.h"

#include "base/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::dispatch {
namespace {

// Each read returns its own number; the first one waits for `release`.
struct CountedReads {
  std::atomic<int> reads{0};
  Semaphore firstEntered;
  Semaphore release;
  SharedRead<int> shared{[this] {
    const int number = ++reads;
    if (number == 1) {
      firstEntered.signal();
      release.wait();
    }
    return number;
  }};
};

void waitForWaiters(SharedRead<int> &shared, std::size_t count) {
  while (shared.waiting() < count) {
    std::this_thread::yield();
  }
}

TEST(SharedReadTest, CallersArrivingDuringAReadShareTheNextOneNeverTheRunningOne) {
  CountedReads f;
  int first = 0;
  std::thread runner([&] { first = *f.shared.get(); });
  f.firstEntered.wait();
  constexpr int kLate = 8;
  std::vector<int> late(kLate);
  std::vector<std::thread> callers;
  for (int i = 0; i < kLate; ++i) {
    callers.emplace_back([&, i] { late[i] = *f.shared.get(); });
  }
  waitForWaiters(f.shared, kLate);
  f.release.signal();
  runner.join();
  for (auto &caller : callers) {
    caller.join();
  }
  EXPECT_EQ(first, 1);
  for (const int value : late) {
    EXPECT_EQ(value, 2) << "a late caller took a read that began before it";
  }
  EXPECT_EQ(f.reads, 2);
}

TEST(SharedReadTest, ACallerAloneReadsAfreshEachTime) {
  int reads = 0;
  SharedRead<int> shared([&] { return ++reads; });
  EXPECT_EQ(*shared.get(), 1);
  EXPECT_EQ(*shared.get(), 2);
}

TEST(SharedReadTest, AFailedReadReachesItsCallerAndTheNextCallerReadsAgain) {
  int reads = 0;
  SharedRead<int> shared([&] {
    if (++reads == 1) {
      throw std::runtime_error("engine gone");
    }
    return reads;
  });
  EXPECT_THROW(shared.get(), std::runtime_error);
  EXPECT_EQ(*shared.get(), 2);
}

} // namespace
} // namespace qm::dispatch
