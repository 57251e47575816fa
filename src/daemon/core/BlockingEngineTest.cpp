/*
 * Drives a BlockingEngine through start-up, polling, inert boots and engagement on virtual time.
 * Each test seeds state.json before build(), because the engine is built over what the file then
 * holds, and advances the executor to make timers due. Results are read from what the harness
 * records: backend tokens, resolution batches, published filter states, log lines and the state on
 * disk.
 */
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::EngineHarness;
using testing::makeFrame;

TEST(BlockingEngineTest, PollsOnceAtStartThenEveryThirtySeconds) {
  EngineHarness h;
  h.seedState();
  h.backend->standing = makeFrame(false, {});
  auto engine = h.build();

  bool startPollOnEngineQueue = false;
  // The hook runs inside the fake backend's request, so it observes the queue on which the poll is
  // made.
  h.backend->duringCall = [&] { startPollOnEngineQueue = engine->isOnEngineQueue(); };
  engine->start();
  h.backend->duringCall = nullptr;
  EXPECT_TRUE(startPollOnEngineQueue) << "start() must run its body on the engine queue";
  ASSERT_EQ(h.backend->tokens.size(), 1u);
  EXPECT_FALSE(engine->inStartup);

  // The start poll is the first; 29.9 s adds none, 30 s brings the second, and 60 s more bring
  // two, making four.
  h.executor.advance(29.9);
  EXPECT_EQ(h.backend->tokens.size(), 1u);
  h.executor.advance(0.1);
  EXPECT_EQ(h.backend->tokens.size(), 2u);
  h.executor.advance(60);
  EXPECT_EQ(h.backend->tokens.size(), 4u);
  EXPECT_EQ(h.backend->tokens.back(), "token-A");
}

TEST(BlockingEngineTest, WithoutTokenTheTimerPollsNothingAndSaysNothing) {
  EngineHarness h;
  auto engine = h.build();
  engine->start();
  h.executor.advance(120);
  // No state was seeded, so there is no token, and the client factory is not even called.
  EXPECT_EQ(h.clientsMade, 0);
  EXPECT_FALSE(h.hasLine("Sync"));
}

TEST(BlockingEngineTest, NormalBootAppliesOnlyWhenHardDomainsExist) {
  for (const bool withDomains : {false, true}) {
    EngineHarness h;
    h.seedState([&](BlockingState &state) {
      state.shouldBlock = true;
      if (withDomains) {
        state.blockedDomains = {"a.example"};
      }
    });
    h.dns["a.example"] = {"192.0.2.1"};
    auto engine = h.build();
    engine->start();
    h.executor.runUntilIdle();
    // A recorded resolution batch is the sign that blocking was applied; shouldBlock alone, with
    // no domains, must leave none.
    EXPECT_EQ(h.resolvedBatches.size(), withDomains ? 1u : 0u) << withDomains;
    // The loaded state was projected before the start-up poll.
    EXPECT_FALSE(h.published.empty());
  }
}

TEST(BlockingEngineTest, DeletedAccountBootsInertAndProbesAtOnce) {
  EngineHarness h;
  h.seedState([](BlockingState &state) {
    // The same instant, in epoch seconds, that the expected log line prints as a date.
    state.accountDeletedAt = 1'767'000'000;
    state.resolvedIPs = {"192.0.2.7"};
    state.resolvedIPsByDomain = BlockingState::ListMap{{"a.example", {"192.0.2.7"}}};
  });
  auto engine = h.build();
  engine->start();

  EXPECT_TRUE(h.hasLine("start: account confirmed deleted at 2025-12-29 09:20:00 +0000 → booting "
                        "INERT (no sync, no apply, no SSE) until a new login"));
  EXPECT_TRUE(engine->currentState.resolvedIPs.empty());
  EXPECT_FALSE(engine->currentState.resolvedIPsByDomain);
  EXPECT_EQ(engine->lastWebMeteringOwner, "extension");
  EXPECT_TRUE(engine->didSyncWebConfig);
  // Virtual time has not moved since start(), so both times in the expected latched value equal
  // the present reading.
  const double now = h.clocks->continuousSeconds();
  EXPECT_EQ(engine->accountDeletionConsumer, AccountDeletionConsumer::latched(now, now));

  // The first tick asks whether the account is still deleted; nothing polls.
  h.executor.advance(90);
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 1u);
  EXPECT_TRUE(h.backend->tokens.empty());
  ASSERT_TRUE(h.stateOnDisk());
  EXPECT_TRUE(h.stateOnDisk()->resolvedIPs.empty());
}

TEST(BlockingEngineTest, CommittedRemovalBootsInertWithTimersThatDoNothing) {
  EngineHarness h;
  h.seedState([](BlockingState &state) { state.blockedDomains = {"a.example"}; });
  auto engine = h.build();
  // Set before start(), which chooses the inert boot from it.
  engine->removalInert = true;
  engine->start();

  EXPECT_TRUE(h.hasLine("start: committed removal on disk → booting INERT"));
  EXPECT_TRUE(h.hasLine("projectFilterState: removal committed → not projecting"));
  ASSERT_EQ(h.published.size(), 1u);
  EXPECT_FALSE(h.published[0].enforce);
  // The timers exist even in an inert boot; the 120 s that follow show that their ticks create no
  // client and resolve nothing.
  EXPECT_TRUE(engine->syncTimer && engine->processTimer && engine->webAutoTrackTimer &&
              engine->webHeartbeatTimer);

  h.executor.advance(120);
  EXPECT_EQ(h.clientsMade, 0);
  EXPECT_TRUE(h.resolvedBatches.empty());

  // Memory now holds 42 while the file must keep the 0 it was seeded with, which proves the write
  // was refused.
  engine->currentState.energy = 42;
  engine->persistState();
  EXPECT_TRUE(h.hasLine("persistState: removal committed → not persisting"));
  EXPECT_EQ(h.stateOnDisk()->energy, 0);
}

TEST(BlockingEngineTest, TimersDoNothingOnceTheEngineIsGone) {
  EngineHarness h;
  h.seedState();
  h.backend->standing = makeFrame(false, {});
  auto engine = h.build();
  engine->start();
  const auto polls = h.backend->tokens.size();
  engine.reset();
  // The harness holds a second shared pointer; unless both are dropped the engine lives on and
  // keeps polling.
  h.engine.reset();
  h.executor.advance(300);
  EXPECT_EQ(h.backend->tokens.size(), polls);
}

TEST(BlockingEngineTest, EngageTurnsBlockingOnWithLiveEnergyAndPersists) {
  EngineHarness h;
  h.seedState([](BlockingState &state) {
    state.shouldBlock = false;
    state.energy = 3;
  });
  auto engine = h.build();
  const auto generation = engine->stateUpdateGeneration;
  engine->engage();
  // Engaging must advance the generation by exactly one, as well as reach both the file and the
  // published filter state.
  EXPECT_EQ(engine->stateUpdateGeneration, generation + 1);
  ASSERT_TRUE(h.stateOnDisk());
  EXPECT_TRUE(h.stateOnDisk()->shouldBlock);
  EXPECT_EQ(h.stateOnDisk()->energy, 3);
  EXPECT_TRUE(h.published.back().shouldBlock);
}

TEST(BlockingEngineTest, DoubleTextPrintsLikeTheLogLinesExpect) {
  // Whole numbers keep a trailing ".0", while a value printed with an exponent gets none.
  EXPECT_EQ(BlockingEngine::doubleText(10), "10.0");
  EXPECT_EQ(BlockingEngine::doubleText(2.5), "2.5");
  EXPECT_EQ(BlockingEngine::doubleText(-0.25), "-0.25");
  EXPECT_EQ(BlockingEngine::doubleText(1e21), "1e+21");
}

} // namespace
} // namespace qm
