/*
 * Drives the clock source with a fake whose boot session and uptime change between calls, to show
 * which readings are cached and which are not.
 */
#include "extension-support/DaemonLeaseClock.h"

#include "platform/fakes/FakeClocks.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm {
namespace {

TEST(DaemonLeaseClockTest, ReadsBootSessionOnceAndUptimeEveryTime) {
  auto clocks = std::make_shared<platform::FakeClocks>();
  clocks->setBootSessionId("boot-1");
  clocks->setUptimeNs(42);
  const DaemonLeaseClock::Source source(clocks);

  EXPECT_EQ(source.current(), (DaemonLeaseClock{"boot-1", 42}));

  // The fake now reports another session, yet boot-1 must come back while the uptime moves from 42
  // to 43.
  clocks->setBootSessionId("boot-2");
  clocks->setUptimeNs(43);
  EXPECT_EQ(source.current(), (DaemonLeaseClock{"boot-1", 43}));
}

TEST(DaemonLeaseClockTest, FailedOrEmptyReadIsNotCached) {
  auto clocks = std::make_shared<platform::FakeClocks>();
  clocks->setBootSessionId(std::nullopt);
  const DaemonLeaseClock::Source source(clocks);
  EXPECT_EQ(source.readBootSessionUUID(), std::nullopt);

  clocks->setBootSessionId("");
  EXPECT_EQ(source.readBootSessionUUID(), std::nullopt);

  // Two unusable reads came before this one; had either been cached, boot-3 would not appear.
  clocks->setBootSessionId("boot-3");
  EXPECT_EQ(source.readBootSessionUUID(), "boot-3");
}

} // namespace
} // namespace qm
