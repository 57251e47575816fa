/*
 * Checks that the process start is captured once and that the boot session id is cut at its first
 * zero byte and not cached.
 */
#include "lock-in/LockInClock.h"

#include "platform/fakes/FakeClocks.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

TEST(LockInClockTest, ProcessStartIsFixedAtTheFirstCall) {
  platform::FakeClocks clocks;
  // A copy, so the later comparisons are with the first reading and not with the static itself.
  const LockInClock::ProcessStart first = LockInClock::processStart(clocks);
  clocks.advance(3600);
  platform::FakeClocks other;
  other.setContinuousNs(1);
  other.setUptimeNs(2);
  EXPECT_EQ(LockInClock::processStart(clocks), first);
  EXPECT_EQ(LockInClock::processStart(other), first);
  // The same address: both calls return the one static object.
  EXPECT_EQ(&LockInClock::processStart(other), &LockInClock::processStart(clocks));
}

TEST(LockInClockTest, BootSessionUuidIsNothingWhenUnreadableOrEmpty) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> expected;
  };
  // The explicit length 4 keeps the zero byte inside the string; built from the bare literal, it
  // would end there.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(), std::nullopt},
      {std::string("\0abc", 4), std::nullopt},
      {std::string("ab\0c", 4), std::string("ab")},
      {std::string("8f14e45f-ceea-4167-a5a3-8f1c2d3e4b5a"),
       std::string("8f14e45f-ceea-4167-a5a3-8f1c2d3e4b5a")},
  };
  platform::FakeClocks clocks;
  for (const Case &c : cases) {
    clocks.setBootSessionId(c.raw);
    EXPECT_EQ(LockInClock::bootSessionUUID(clocks), c.expected);
  }
  // Read afresh at every call.
  clocks.setBootSessionId("boot-a");
  EXPECT_EQ(LockInClock::bootSessionUUID(clocks), "boot-a");
  clocks.setBootSessionId("boot-b");
  EXPECT_EQ(LockInClock::bootSessionUUID(clocks), "boot-b");
}

} // namespace
} // namespace qm
