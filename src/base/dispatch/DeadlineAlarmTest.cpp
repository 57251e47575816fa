#include "base/dispatch/DeadlineAlarm.h"

#include "base/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace qm::dispatch {
namespace {

// Bookings ring in deadline order whatever order they were made in, first-made
// first on equal deadlines, and none before its deadline.
TEST(DeadlineAlarmTest, RingsEachBookingOnceInDeadlineOrderNoSooner) {
  using namespace std::chrono_literals;
  const auto start = DeadlineAlarm::Clock::now();
  std::mutex lock;
  std::vector<std::string> rung;
  bool early = false;
  Semaphore last;
  const auto book = [&](std::chrono::milliseconds after, std::string name, bool isLast) {
    const auto due = start + after;
    DeadlineAlarm::shared().at(due, [&, due, name = std::move(name), isLast] {
      std::lock_guard guard(lock);
      early = early || DeadlineAlarm::Clock::now() < due;
      rung.push_back(name);
      if (isLast) {
        last.signal();
      }
    });
  };
  book(120ms, "third", true);
  book(40ms, "first", false);
  book(80ms, "second-a", false);
  book(80ms, "second-b", false);
  ASSERT_TRUE(last.waitFor(10));
  std::lock_guard guard(lock);
  EXPECT_EQ(rung, (std::vector<std::string>{"first", "second-a", "second-b", "third"}));
  EXPECT_FALSE(early);
}

} // namespace
} // namespace qm::dispatch
