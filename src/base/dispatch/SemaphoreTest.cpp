/*
 * Exercises the semaphore's timed waits: giving up at the deadline, using up counted signals, and
 * waking across threads.
 */
#include "base/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qm::dispatch {
namespace {

TEST(SemaphoreTest, WaitUntilGivesUpAtTheDeadline) {
  Semaphore sem;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.waitUntil(start + std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(SemaphoreTest, CountsSignalsAndTakesThemEvenPastTheDeadline) {
  Semaphore sem(1);
  sem.signal();
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // The count is 2 here, and it is checked before the deadline matters, so two waits succeed and
  // the third finds 0.
  EXPECT_TRUE(sem.waitUntil(past));
  EXPECT_TRUE(sem.waitFor(0));
  EXPECT_FALSE(sem.waitFor(0));
  EXPECT_FALSE(sem.waitFor(-1));
}

TEST(SemaphoreTest, SignalFromAnotherThreadWakesAWaiter) {
  Semaphore sem;
  std::thread signaller([&] { sem.signal(); });
  // Passes in either order, as a signal sent before the wait stays counted.
  EXPECT_TRUE(sem.waitFor(10));
  signaller.join();
}

} // namespace
} // namespace qm::dispatch
