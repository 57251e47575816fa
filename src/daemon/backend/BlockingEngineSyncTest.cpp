/*
 * Runs the engine's polls against a scripted backend and a hand-driven clock, and checks when a
 * failure turns blocking on and when a result is dropped. Answers in queued are used up first,
 * then standing answers each further poll. The duringCall hook changes the engine while a request
 * is out, between the capture of token, epoch and generation and the handling of the result. Some
 * tests call handleSyncFailure() directly after moving the clocks; others advance the executor so
 * that the 30 s timer does the polling.
 */
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::EngineHarness;
using testing::httpStatus;
using testing::makeFrame;

// Only the fixed start of the log line. The engine appends a description of what is blocked, so
// tests match this as part of a line.
constexpr const char *failClosedLine =
    "Backend unreachable for 5+ min (or unknown elapsed post-reboot), fail-closed: activating "
    "blocking";

// A device that synced before, unblocked with energy left, with one
// hard-blocked domain.
void seedSyncedDevice(EngineHarness &h) {
  h.seedState([&](BlockingState &state) {
    state.shouldBlock = false;
    state.energy = 10;
    state.blockedDomains = {"a.example"};
    // A set lastSync gets past the first guard of failClosedIfOverdue(). Until a frame is accepted
    // in this process, the next non-auth failure then blocks at once, whatever the age of this
    // value.
    state.lastSync = h.clocks->wallSeconds() - 3600;
  });
}

// The synced device's engine, started on a first frame that blocks nothing.
std::shared_ptr<BlockingEngine> startSyncedDevice(EngineHarness &h) {
  // The state must be seeded before build(), and the frame queued before start(), which polls
  // synchronously. That accepted frame sets lastSync and lastSyncMonotonic, from which the tests
  // measure elapsed time.
  seedSyncedDevice(h);
  h.backend->queued.push_back(makeFrame(false, {}));
  auto engine = h.build();
  engine->start();
  return engine;
}

TEST(BlockingEngineSyncTest, FailClosedOnlyAfterMoreThanThreeHundredSecondsWithoutAFrame) {
  struct Case {
    double wallShift; // applied after the elapsed time passed
    double elapsed;
    bool failsClosed;
  };
  // The limit is strict: 300 is not greater than 300, so only 301 blocks. With {-3600, 301} the
  // wall clock shows a negative elapsed time and the larger, monotonic 301 decides; with {+400,
  // 10} the wall clock alone passes the limit.
  const Case cases[] = {
      {0, 299, false},
      {0, 300, false},
      {0, 301, true},
      // The wall clock set back an hour: the monotonic elapsed time still counts.
      {-3600, 301, true},
      // The wall clock set forward: the larger elapsed time counts.
      {+400, 10, true},
  };
  for (const auto &c : cases) {
    EngineHarness h;
    auto engine = startSyncedDevice(h);
    // Without this value the elapsed time would not be compared at all, and the 299 s case would
    // block too.
    ASSERT_TRUE(engine->lastSyncMonotonic);
    const auto generation = engine->stateUpdateGeneration;

    h.clocks->advance(c.elapsed);
    h.clocks->setWallSeconds(h.clocks->wallSeconds() + c.wallShift);
    engine->handleSyncFailure(httpStatus(500));
    EXPECT_EQ(h.hasLine(failClosedLine), c.failsClosed) << c.elapsed << " " << c.wallShift;
    if (c.failsClosed) {
      // What the block covers, in words: the first frame listed nothing.
      EXPECT_TRUE(h.hasLine(std::string(failClosedLine) + ", no site or app listed to block"));
    }
    EXPECT_EQ(engine->currentState.shouldBlock, c.failsClosed) << c.elapsed;
    // The bump makes a poll dispatched before the block count as superseded, so its older frame
    // cannot switch blocking off again.
    EXPECT_EQ(engine->stateUpdateGeneration, generation + (c.failsClosed ? 1 : 0)) << c.elapsed;
    EXPECT_TRUE(
        h.hasLine("BEACON DLOG sync_fail disp=http_500 armed=true reason=non_auth_failure"));
  }
}

TEST(BlockingEngineSyncTest, AMonotonicReadingBehindTheLastFrameLeavesTheWallClockToDecide) {
  // The wall elapsed time decides alone here: 301 is over the limit, while -30, a clock set back
  // before the last frame, is not.
  for (const auto &[wallElapsed, failsClosed] : {std::pair{301.0, true}, std::pair{-30.0, false}}) {
    EngineHarness h;
    auto engine = startSyncedDevice(h);
    // A monotonic elapsed time below zero cannot be trusted.
    *engine->lastSyncMonotonic += 1000;
    // Set relative to the stored lastSync, because the engine subtracts exactly that value from
    // the wall clock.
    h.clocks->setWallSeconds(*engine->currentState.lastSync + wallElapsed);
    engine->handleSyncFailure(httpStatus(502));
    EXPECT_EQ(h.hasLine(failClosedLine), failsClosed) << wallElapsed;
    EXPECT_EQ(engine->currentState.shouldBlock, failsClosed) << wallElapsed;
  }
}

TEST(BlockingEngineSyncTest, PollsFailingForMinutesFailClosedOnceAndPersist) {
  EngineHarness h;
  seedSyncedDevice(h);
  h.backend->queued.push_back(makeFrame(false, {"a.example"}));
  // The queued frame answers the start-up poll, so the outage begins with the first timer poll.
  h.backend->standing = httpStatus(503);
  auto engine = h.build();
  engine->start();

  h.executor.advance(300); // polls at 30 ... 300 s: 300 s exactly is not yet overdue
  EXPECT_FALSE(h.hasLine(failClosedLine));
  h.executor.advance(30);
  // The poll at 330 s is the first with more than 300 s elapsed.
  EXPECT_EQ(h.countLines(failClosedLine), 1u);
  // Further failures find shouldBlock already true and return before logging, persisting or
  // applying again.
  h.executor.advance(120);
  EXPECT_EQ(h.countLines(failClosedLine), 1u);

  ASSERT_TRUE(h.stateOnDisk());
  EXPECT_TRUE(h.stateOnDisk()->shouldBlock);
  // The lists stay those of the last accepted frame; the apply follows.
  EXPECT_FALSE(h.resolvedBatches.empty());
}

TEST(BlockingEngineSyncTest, RestartedOfflineDeviceThatSyncedBeforeFailsClosedAtOnce) {
  EngineHarness h;
  h.seedState([&](BlockingState &state) {
    state.shouldBlock = false;
    // Ten seconds is far below the limit, yet it does not help: a new process has no
    // lastSyncMonotonic, so the true elapsed time is unknown and the comparison is skipped.
    state.lastSync = h.clocks->wallSeconds() - 10;
  });
  // A transport error holds no SyncError, so the beacon line says disp=transport instead of an
  // http status.
  h.backend->standing = BackendError{
      platform::HttpError{platform::HttpError::Kind::cannotConnect, "connection refused"}};
  auto engine = h.build();
  engine->start();
  EXPECT_TRUE(h.hasLine("Startup sync failed: "));
  EXPECT_TRUE(h.hasLine("BEACON DLOG sync_fail disp=transport armed=true reason=non_auth_failure"));
  EXPECT_TRUE(h.hasLine(failClosedLine));
  EXPECT_TRUE(h.stateOnDisk()->shouldBlock);
}

TEST(BlockingEngineSyncTest, NeverSyncedDeviceNeverFailsClosed) {
  EngineHarness h;
  h.seedState([](BlockingState &state) {
    state.shouldBlock = false;
    state.energy = 10; // the zero-energy backstop stays out of it
  });
  h.backend->standing = httpStatus(500);
  auto engine = h.build();
  engine->start();
  h.executor.advance(900);
  // 900 s at one poll per 30 s gives 30 timer polls. The count proves that failures really
  // happened and that the empty lastSync is what held blocking back.
  EXPECT_GE(h.backend->tokens.size(), 30u);
  EXPECT_FALSE(h.hasLine(failClosedLine));
  EXPECT_FALSE(engine->currentState.shouldBlock);
}

TEST(BlockingEngineSyncTest, RefusedTokenNeverFailsClosedAndArmsTheDeletionProbe) {
  for (const int status : {401, 403}) {
    EngineHarness h;
    seedSyncedDevice(h);
    // No frame is ever accepted here and lastSync is an hour old, so any other failure would block
    // at once. Only the early return for 401 and 403 prevents it.
    h.backend->standing = httpStatus(status);
    auto engine = h.build();
    engine->start();
    h.executor.advance(600);

    EXPECT_FALSE(h.hasLine(failClosedLine)) << status;
    EXPECT_FALSE(engine->currentState.shouldBlock) << status;
    EXPECT_TRUE(engine->authTokenInvalid) << status;
    EXPECT_TRUE(engine->accountDeletionConsumer.isArmed()) << status;
    EXPECT_TRUE(h.hasLine("BEACON DLOG sync_fail disp=auth armed=false "
                          "reason=held_auth_reached_backend"))
        << status;
    EXPECT_TRUE(h.hasLine("Sync auth error (401/403) — skipping fail-closed, waiting for token "
                          "refresh"))
        << status;
  }
}

TEST(BlockingEngineSyncTest, NoFailClosedDuringOutageReleaseOrDeletionLatch) {
  for (const bool release : {true, false}) {
    EngineHarness h;
    seedSyncedDevice(h);
    auto engine = h.build();
    // The engine is not started, so lastSyncMonotonic is empty and a 500 would normally block at
    // once. Each pass sets just one of the two conditions that forbid it.
    if (release) {
      engine->beaconReleaseActive = true;
    } else {
      engine->currentState.accountDeletedAt = 1'767'000'000;
    }
    engine->handleSyncFailure(httpStatus(500));
    EXPECT_FALSE(h.hasLine(failClosedLine)) << release;
    EXPECT_FALSE(engine->currentState.shouldBlock) << release;
  }
}

TEST(BlockingEngineSyncTest, ResultForAChangedTokenOrEpochIsDroppedAndRepolled) {
  struct Case {
    const char *what;
    std::function<void(BlockingEngine &)> change;
    BackendResult<BlockingStateData> answer;
  };
  const Case cases[] = {
      {"token, frame", [](BlockingEngine &e) { e.currentState.authToken = "token-B"; },
       makeFrame(true, {"a.example"})},
      {"epoch, failure", [](BlockingEngine &e) { ++e.accountEpoch; }, httpStatus(500)},
  };
  for (const auto &c : cases) {
    EngineHarness h;
    auto engine = startSyncedDevice(h);
    const auto lastSync = engine->currentState.lastSync;

    // This answer goes to the timer poll at 30 s. The change strikes while that request is out,
    // after its token and epoch were captured, and strikes once only, so the retry is current.
    h.backend->queued.push_back(c.answer);
    h.backend->standing = makeFrame(false, {});
    h.backend->duringCall = [&] {
      h.backend->duringCall = nullptr;
      c.change(*engine);
    };
    h.executor.advance(30);
    EXPECT_TRUE(h.hasLine("Sync result for stale token, discarding + re-syncing in 1.0s (attempt "
                          "1)"))
        << c.what;
    EXPECT_FALSE(h.hasLine("sync_fail")) << c.what << ": a stale failure is not a failure";
    EXPECT_FALSE(engine->currentState.shouldBlock) << c.what;
    // An unchanged lastSync shows that the dropped result did not count as contact with the
    // backend.
    EXPECT_EQ(engine->currentState.lastSync, lastSync) << c.what;

    h.executor.advance(1);
    // Three calls: the start-up poll, the stale one at 30 s and the retry at 31 s.
    EXPECT_EQ(h.backend->tokens.size(), 3u) << c.what;
    EXPECT_EQ(h.backend->tokens.back(), *engine->currentState.authToken) << c.what;
    // A result that matches token and epoch resets the counter, so only stale results in a row add
    // up.
    EXPECT_EQ(engine->staleTokenResyncAttempts, 0) << c.what;
  }
}

TEST(BlockingEngineSyncTest, FourStaleResultsInARowHitTheCapAndWaitForTheTimer) {
  EngineHarness h;
  auto engine = startSyncedDevice(h);
  h.backend->standing = makeFrame(false, {});
  // Every poll bumps the epoch after its dispatch, so each result comes back stale.
  h.backend->duringCall = [&] { ++engine->accountEpoch; };

  h.executor.advance(30 + 1 + 2 + 3); // the tick, then re-polls after 1, 2 and 3 s
  // The start-up poll plus those at 30, 31, 33 and 36 s. The fourth stale result exceeds the cap,
  // resets the counter and schedules nothing.
  EXPECT_EQ(h.backend->tokens.size(), 5u);
  EXPECT_TRUE(h.hasLine("Sync result for stale token, discarding + re-syncing in 3.0s (attempt "
                        "3)"));
  EXPECT_TRUE(h.hasLine("Sync result for stale token; resync cap hit, waiting for fallback poll"));
  EXPECT_EQ(engine->staleTokenResyncAttempts, 0);
  // This reaches 56 s, short of the timer poll at 60 s, so a further call could only come from an
  // unwanted retry.
  h.executor.advance(20);
  EXPECT_EQ(h.backend->tokens.size(), 5u);
}

TEST(BlockingEngineSyncTest, FrameOvertakenByALocalChangeIsSuperseded) {
  EngineHarness h;
  seedSyncedDevice(h);
  h.backend->queued.push_back(makeFrame(false, {"a.example"}));
  auto engine = h.build();
  engine->start();
  const auto lastSync = engine->currentState.lastSync;
  const auto lastMono = engine->lastSyncMonotonic;

  h.backend->standing = makeFrame(true, {"z.example"});
  // A fail-closed, engage or pushed frame while the poll is out.
  h.backend->duringCall = [&] {
    h.backend->duringCall = nullptr;
    // Token and epoch stay the same, so the result still belongs to this account; only the
    // generation tells that it is outdated.
    ++engine->stateUpdateGeneration;
  };
  h.executor.advance(30);
  EXPECT_TRUE(h.hasLine("Poll result superseded by newer SSE state, discarding"));
  EXPECT_FALSE(engine->currentState.shouldBlock);
  EXPECT_EQ(engine->currentState.blockedDomains, std::vector<std::string>{"a.example"});
  // Both times stay put, so a superseded poll does not postpone fail-closed.
  EXPECT_EQ(engine->currentState.lastSync, lastSync);
  EXPECT_EQ(engine->lastSyncMonotonic, lastMono);

  // The next poll is current again and is applied.
  h.executor.advance(30);
  EXPECT_TRUE(engine->currentState.shouldBlock);
  EXPECT_EQ(engine->currentState.blockedDomains, std::vector<std::string>{"z.example"});
}

TEST(BlockingEngineSyncTest, ForceRequestsDuringAPollCollapseIntoOneFollowUp) {
  EngineHarness h;
  h.seedState();
  h.backend->standing = makeFrame(false, {});
  auto engine = h.build();
  // Called directly, syncTick() sets isSyncing at once, while the request waits on the manual
  // executor.
  engine->syncTick();
  EXPECT_TRUE(engine->isSyncing);
  engine->syncTick();
  EXPECT_TRUE(h.hasLine("Sync already in flight, skipping"));
  // The three requests are queued ahead of the poll's result, so each finds isSyncing set and
  // raises the same flag. The result clears it and starts one follow-up: two calls in all.
  engine->forceSync();
  engine->forceSync();
  engine->forceSync();
  h.executor.runUntilIdle();
  EXPECT_EQ(h.backend->tokens.size(), 2u);
  EXPECT_FALSE(engine->isSyncing);
  EXPECT_FALSE(engine->forceResyncPending);
}

TEST(BlockingEngineSyncTest, AcceptedPollStoresTheClientBaseURL) {
  EngineHarness h;
  h.seedState();
  h.backend->standing = makeFrame(false, {});
  auto engine = h.build();
  engine->start();
  // The address comes from the client that answered, and is stored before updateState() runs, so
  // the state on disk carries it too.
  EXPECT_EQ(engine->currentState.apiBaseUrl, "http://127.0.0.1:9/");
  EXPECT_EQ(h.stateOnDisk()->apiBaseUrl, "http://127.0.0.1:9/");
}

} // namespace
} // namespace qm
