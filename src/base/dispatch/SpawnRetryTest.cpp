#include "base/dispatch/SpawnRetry.h"

#include "base/dispatch/RefusedThreadStarts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qm::dispatch {
namespace {

// A start refused for want of process ids or memory is tried again, backing
// off, a bounded number of times; any other failure is final at once. Each
// row's program has an episode of its own, logged at its edges only.
TEST(SpawnRetryTest, RetriesOnlyRefusalsForWantAndWithinItsBound) {
  struct Case {
    const char *program;
    std::vector<int> results;
    int expected;
    std::vector<long> waits;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"/bin/started", {0}, 0, {}, {}},
      {"/bin/later",
       {EAGAIN, ENOMEM, 0},
       0,
       {10, 20},
       {"cannot start process /bin/later: Resource temporarily unavailable; trying again",
        "started process /bin/later after 2 refused starts"}},
      {"/bin/never",
       {EAGAIN, EAGAIN, EAGAIN, EAGAIN, 0},
       EAGAIN,
       {10, 20, 40},
       {"cannot start process /bin/never: Resource temporarily unavailable; trying again"}},
      {"/bin/missing", {ENOENT, 0}, ENOENT, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    testing::RefusedThreadStarts machine;
    machine.refuse(false);
    std::size_t tries = 0;
    std::vector<long> waits;
    const int result = spawnRetrying(
        [&] { return c.results.at(tries++); }, c.program,
        [&](std::chrono::milliseconds wait) { waits.push_back(static_cast<long>(wait.count())); });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(machine.lines(), c.lines);
  }
}

// A second caller meeting the same shortage adds no line to the episode.
TEST(SpawnRetryTest, CallersOfOneProgramShareItsEpisode) {
  testing::RefusedThreadStarts machine;
  machine.refuse(false);
  const auto noSleep = [](std::chrono::milliseconds) {};
  for (int caller = 0; caller < 3; ++caller) {
    EXPECT_EQ(spawnRetrying([] { return EAGAIN; }, "/bin/shared", noSleep), EAGAIN);
  }
  EXPECT_EQ(spawnRetrying([] { return 0; }, "/bin/shared", noSleep), 0);
  EXPECT_EQ(machine.lines(),
            (std::vector<std::string>{
                "cannot start process /bin/shared: Resource temporarily unavailable; trying again",
                "started process /bin/shared after 12 refused starts"}));
}

} // namespace
} // namespace qm::dispatch
