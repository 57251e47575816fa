/*
 * Covers which replies count as alive, how failures are counted and logged, and a real ping
 * against a running server fixture. The timer is never started: the counting test feeds replies to
 * handleReply by hand and passes a counter as the callback, since the default one would end the
 * test process.
 */
#include "daemon/core/SelfWatchdog.h"

#include "daemon/control/DaemonServerTestFixture.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(SelfWatchdogTest, OnlyALiteralTrueAliveIsAlive) {
  struct Case {
    const char *reply;
    bool alive;
  };
  const Case cases[] = {
      {"{\"alive\":true}\n", true},
      {"{\"alive\":false}\n", false},
      {"{\"alive\":1}", false},
      {"{\"alive\":\"true\"}", false},
      {"{}", false},
      {"[true]", false},
      {"{\"alive\":tr", false},
      {"", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SelfWatchdog::replyIsAlive(c.reply), c.alive) << c.reply;
  }
}

TEST(SelfWatchdogTest, CountsFailuresInARowAndExitsAtTheThreshold) {
  std::vector<std::string> lines;
  int exits = 0;
  auto watchdog = SelfWatchdog::create(
      "/unused", 3, [&] { ++exits; }, [&](std::string_view line) { lines.emplace_back(line); });
  const std::optional<std::string> alive = "{\"alive\":true}\n";
  const std::optional<std::string> none;
  // Two failures, a good reply, one failure: the good reply resets the count from 2, so the last
  // one is logged as 1/3 and three failures in all do not reach the limit of 3.
  for (const auto &reply : {none, std::optional<std::string>("{\"alive\":1}"), alive, none}) {
    watchdog->handleReply(reply);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Watchdog: failure 1/3", "Watchdog: failure 2/3",
                                             "Watchdog: recovered after 2 failure(s)",
                                             "Watchdog: failure 1/3"}));
  EXPECT_EQ(exits, 0);
  lines.clear();
  // The count stands at 1 here, so two more failures bring it to exactly 3.
  watchdog->handleReply(none);
  watchdog->handleReply(none);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Watchdog: failure 2/3", "Watchdog: failure 3/3",
          "Watchdog: 3 consecutive failures, exiting for the service manager to restart it"}));
  EXPECT_EQ(exits, 1);
}

TEST(SelfWatchdogTest, PingsTheControlSocketAsAClient) {
  testing::DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  EXPECT_EQ(SelfWatchdog::ping(f.socketPath), "{\"alive\":true}\n");
  // The server still answers, so ping returns the bytes unjudged; only a failed exchange gives
  // nothing.
  f.alive = false;
  EXPECT_EQ(SelfWatchdog::ping(f.socketPath), "{\"alive\":false}\n");
  EXPECT_EQ(SelfWatchdog::ping(f.directory + "/missing.sock"), std::nullopt);
  // Cut to fit, this path would name the server's own socket.
  const std::string tooLong = f.socketPath + std::string(200, '/');
  EXPECT_EQ(SelfWatchdog::ping(tooLong), std::nullopt);
}

} // namespace
} // namespace qm
