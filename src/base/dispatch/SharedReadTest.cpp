#include "base/dispatch/SharedRead.h"

#include "base/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::dispatch {
namespace {

// Reads through one serial "engine" (a mutex): a read begins when it gets
// the engine. Each returns its own number; the first one holds the engine
// until `release`.
struct CountedReads {
  std::mutex engine;
  std::atomic<int> reads{0};
  Semaphore firstEntered;
  Semaphore release;
  SharedRead<int> shared{[this](const std::function<void()> &begin) {
    std::lock_guard held(engine);
    begin();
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
  // The first late caller posts the next read, which waits for the engine;
  // the others join it.
  constexpr int kLate = 8;
  std::vector<int> late(kLate);
  std::vector<std::thread> callers;
  for (int i = 0; i < kLate; ++i) {
    callers.emplace_back([&, i] { late[i] = *f.shared.get(); });
  }
  waitForWaiters(f.shared, kLate - 1);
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
  SharedRead<int> shared([&](const std::function<void()> &begin) {
    begin();
    return ++reads;
  });
  EXPECT_EQ(*shared.get(), 1);
  EXPECT_EQ(*shared.get(), 2);
}

// A read that fails, that never says when it began, or that may not be
// shared as it begins, is not shared: each caller that joined it reads
// again, and they share that next read.
TEST(SharedReadTest, JoinedCallersReadAgainWhenTheReadIsNotTheirs) {
  enum class First { fails, neverBegins, mayNotBeShared };
  for (const First how : {First::fails, First::neverBegins, First::mayNotBeShared}) {
    SCOPED_TRACE(how == First::fails         ? "fails"
                 : how == First::neverBegins ? "never begins"
                                             : "may not be shared");
    constexpr int kJoined = 4;
    std::atomic<int> reads{0};
    Semaphore firstEntered;
    Semaphore release;
    SharedRead<int> *self = nullptr;
    SharedRead<int> shared(
        [&](const std::function<void()> &begin) {
          const int number = ++reads;
          if (number == 1) {
            firstEntered.signal();
            release.wait();
            if (how == First::fails) {
              throw std::runtime_error("engine gone");
            }
            if (how == First::mayNotBeShared) {
              begin();
            }
            return number;
          }
          // The next read begins once the other callers have joined it.
          waitForWaiters(*self, kJoined - 1);
          begin();
          return number;
        },
        [&] { return reads != 1; });
    self = &shared;
    bool firstThrew = false;
    int firstValue = 0;
    std::thread runner([&] {
      try {
        firstValue = *shared.get();
      } catch (const std::runtime_error &) {
        firstThrew = true;
      }
    });
    firstEntered.wait();
    std::vector<int> joined(kJoined);
    std::vector<std::thread> callers;
    for (int i = 0; i < kJoined; ++i) {
      callers.emplace_back([&, i] { joined[i] = *shared.get(); });
    }
    waitForWaiters(shared, kJoined);
    release.signal();
    runner.join();
    for (auto &caller : callers) {
      caller.join();
    }
    EXPECT_EQ(firstThrew, how == First::fails);
    EXPECT_EQ(firstValue, how == First::fails ? 0 : 1) << "its own read reaches the caller";
    for (const int value : joined) {
      EXPECT_EQ(value, 2);
    }
    EXPECT_EQ(reads, 2);
  }
}

} // namespace
} // namespace qm::dispatch
