#include "daemon/core/BlockingEngineTestHarness.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace qm {
namespace {

using testing::EngineHarness;

std::size_t waitersOf(BlockingEngine &engine) {
  std::lock_guard lock(engine.livenessLock);
  return engine.livenessWaiters.size();
}

TEST(BlockingEngineLivenessTest, AStuckQueueAnswersNotAliveAndWaitingPingsShareOneTrip) {
  EngineHarness h;
  h.backend->standing = testing::makeFrame(false, {});
  auto engine = h.build();
  h.executor.runUntilIdle();
  const auto runsBefore = engine->livenessQueueSyncRuns;

  // The queue has not run: the bounded wait ends with "not alive".
  EXPECT_FALSE(engine->livenessProbe(0));

  // Pings that arrive meanwhile join the trip already posted.
  std::vector<std::thread> pings;
  std::vector<int> answers(3, -1);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    pings.emplace_back([&, i] { answers[i] = engine->livenessProbe(600) ? 1 : 0; });
  }
  while (waitersOf(*engine) < 1 + answers.size()) {
    std::this_thread::yield();
  }
  h.executor.runUntilIdle();
  for (auto &ping : pings) {
    ping.join();
  }
  EXPECT_EQ(answers, std::vector<int>(3, 1));
  EXPECT_EQ(engine->livenessQueueSyncRuns, runsBefore + 1);
  EXPECT_EQ(waitersOf(*engine), 0u);

  // The next ping takes a trip of its own. It posts that trip just after it
  // starts waiting, so the queue is run until the ping has returned.
  std::atomic<bool> answered{false};
  std::thread next([&] {
    answers[0] = engine->livenessProbe(600) ? 1 : 0;
    answered = true;
  });
  while (!answered) {
    h.executor.runUntilIdle();
    std::this_thread::yield();
  }
  next.join();
  EXPECT_EQ(answers[0], 1);
  EXPECT_EQ(engine->livenessQueueSyncRuns, runsBefore + 2);
}

} // namespace
} // namespace qm
