/*
 * Runs the engine's removal hooks against a harness with its own executor, state file and captured
 * log lines. Most cases share a fixture whose engine has already started under "token-A"; they set
 * engine fields directly to reach a state, then call one hook. Results are judged by return
 * values, by memory against the file on disk, and by log lines. Queued work moves only when the
 * harness executor is run, which the time-out case relies on. The boot case builds its own engine,
 * because the inert flag has to be set before start.
 */
#include "daemon/core/BlockingEngineTestHarness.h"
#include "daemon/core/RemovalOwner.h"
#include "daemon/dns/FilterStateWriter.h"
#include "daemon/removal/RemovalTestDir.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

using testing::EngineHarness;

// An engine over a state.json holding a token and a device id, started with a
// backend that answers nothing, so nothing but the test changes its state.
class BlockingEngineRemovalTest : public ::testing::Test {
protected:
  // The state is seeded before build so that the engine starts with the device id. Draining the
  // executor finishes the start-up work, which could otherwise run in the middle of a test.
  void SetUp() override {
    h.seedState([](BlockingState &state) { state.deviceId = "device-1"; });
    engine = h.build();
    engine->start();
    h.executor.runUntilIdle();
  }

  RemovalPendingState pending(std::int64_t id) const {
    return RemovalPendingState{id, "in_app", std::nullopt, RemovalOwner::fingerprint("token-A")};
  }
  // The state file's modification, to tell whether a write touched it.
  std::filesystem::file_time_type stateStamp() const {
    return std::filesystem::last_write_time(h.statePath);
  }

  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine;
};

TEST_F(BlockingEngineRemovalTest, TheCredentialIsTheForwardedTokenWhileInertUnlessItIsEmpty) {
  const auto credential = engine->removalCredential();
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->token, "token-A");
  EXPECT_TRUE(credential->deviceBound);
  EXPECT_EQ(credential->identity, engine->identityGeneration);

  // Set directly on an engine that is not inert: the read looks only at whether a forwarded token
  // is present and non-empty.
  engine->removalAuthToken = "token-B";
  EXPECT_EQ(engine->removalCredential()->token, "token-B");
  // An empty forwarded token is no credential and hides nothing.
  engine->removalAuthToken = "";
  EXPECT_EQ(engine->removalCredential()->token, "token-A");

  // The forwarded token is still empty here, so with the state's token gone neither source offers
  // a credential.
  engine->currentState.authToken.reset();
  EXPECT_FALSE(engine->removalCredential());
}

TEST_F(BlockingEngineRemovalTest, ThePendingRecordIsWrittenToDiskFirstAndOnlyForItsOwner) {
  const std::string owner = RemovalOwner::fingerprint("token-A");
  EXPECT_EQ(engine->setRemovalPending(pending(7), owner), RemovalFencedWrite::written);
  EXPECT_EQ(engine->currentState.removalPending, pending(7));
  EXPECT_EQ(h.stateOnDisk()->removalPending, pending(7));

  // The same record again touches nothing.
  std::filesystem::last_write_time(h.statePath, std::filesystem::file_time_type{});
  EXPECT_EQ(engine->setRemovalPending(pending(7), owner), RemovalFencedWrite::written);
  // The stamp was set to the clock's epoch, and a real write would have replaced it with the
  // current time.
  EXPECT_EQ(stateStamp(), std::filesystem::file_time_type{});

  EXPECT_EQ(engine->setRemovalPending(pending(8), RemovalOwner::fingerprint("token-Z")),
            RemovalFencedWrite::ownerChanged);

  // A failed write leaves memory as it was.
  const auto folder = std::filesystem::path(h.statePath).parent_path();
  // The folder is made read-only to force the write to fail. Where the process can write
  // regardless, the check is skipped rather than failed.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_exec);
  const bool canStillWrite = ::access(folder.c_str(), W_OK) == 0; // root ignores modes
  if (!canStillWrite) {
    // Id 9 differs from the stored 7 on purpose: an equal record would return written without
    // trying the disk.
    EXPECT_EQ(engine->setRemovalPending(pending(9), owner), RemovalFencedWrite::failed);
    EXPECT_EQ(engine->currentState.removalPending, pending(7));
  }
  // Restored so that later writes and the clean-up of the folder can succeed.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);

  // While inert: the owner check first, then refused.
  engine->removalInert = true;
  EXPECT_EQ(engine->setRemovalPending(pending(8), RemovalOwner::fingerprint("token-Z")),
            RemovalFencedWrite::ownerChanged);
  // This record equals the stored one, so the refusal also proves that the inert check comes
  // before the shortcut for unchanged records. The same holds for the empty path2 record below.
  EXPECT_EQ(engine->setRemovalPending(pending(7), owner), RemovalFencedWrite::failed);
  EXPECT_FALSE(engine->setRemovalPath2(std::nullopt));
}

TEST_F(BlockingEngineRemovalTest, AwaitingCommitAndPath2FollowTheirRules) {
  const RemovalAwaitingCommit mine{5, RemovalOwner::fingerprint("token-A")};
  EXPECT_EQ(engine->setRemovalAwaitingCommit({5, "someone-else"}),
            RemovalFencedWrite::ownerChanged);
  EXPECT_EQ(engine->setRemovalAwaitingCommit(mine), RemovalFencedWrite::written);
  // A clear with another id must leave the record in place; only the matching id 5 removes it.
  engine->clearRemovalAwaitingCommit(6);
  EXPECT_EQ(engine->removalAwaitingCommit(), mine);
  engine->clearRemovalAwaitingCommit(5);
  EXPECT_FALSE(engine->removalAwaitingCommit());

  RemovalPath2State path2;
  path2.suppressRequeue = true;
  EXPECT_TRUE(engine->setRemovalPath2(path2));
  EXPECT_EQ(h.stateOnDisk()->removalPath2, path2);
  EXPECT_EQ(engine->removalPath2(), path2);
}

TEST_F(BlockingEngineRemovalTest, TheDeletionLatchIsCommittableOnlyWhenNothingIsInFlight) {
  EXPECT_EQ(engine->removalAccountDeletion(), RemovalDeletionLatch::none);
  engine->currentState.accountDeletedAt = 1;
  engine->currentState.accountDeletedTokenFingerprint = RemovalOwner::fingerprint("token-A");
  EXPECT_EQ(engine->removalAccountDeletion(), RemovalDeletionLatch::committable);
  engine->recoverySyncInFlight = true;
  EXPECT_EQ(engine->removalAccountDeletion(), RemovalDeletionLatch::held);
  engine->recoverySyncInFlight = false;
  // Both in-flight conditions are clear again, so held now comes from the fingerprint alone: the
  // engine still has "token-A".
  engine->currentState.accountDeletedTokenFingerprint = RemovalOwner::fingerprint("token-B");
  EXPECT_EQ(engine->removalAccountDeletion(), RemovalDeletionLatch::held);
}

TEST_F(BlockingEngineRemovalTest, TheCommitFenceRefusesAChangedCredentialAndCommitsTheSameOne) {
  const auto readWith = *engine->removalCredential();
  ++engine->identityGeneration; // an account switch meanwhile
  // Token and device are unchanged, so the generation alone causes the refusal, and the refusal
  // leaves the engine active.
  EXPECT_FALSE(engine->fenceForRemovalCommit(readWith));
  EXPECT_FALSE(engine->removalInert);

  EXPECT_TRUE(engine->fenceForRemovalCommit(*engine->removalCredential()));
  EXPECT_TRUE(engine->removalInert);
  EXPECT_TRUE(h.hasLine("🔓 REMOVAL COMMITTED → inert (preserveSessions=true); nothing re-engages "
                        "until the helper boots this daemon out"));
  EXPECT_TRUE(h.hasLine("BEACON DLOG removal"));
  EXPECT_FALSE(engine->webAutoTrackTimer);
}

TEST_F(BlockingEngineRemovalTest, TheRowlessFenceNeedsNoCredentialForNeverEnrolled) {
  bool asked = false;
  const auto neverEnrolled = [&] {
    asked = true;
    return true;
  };
  EXPECT_FALSE(
      engine->fenceForRowlessRemovalCommit(RemovalRowlessKind::neverEnrolled, neverEnrolled));
  // The engine still holds a token, so the fence refuses before it reaches the callback.
  EXPECT_FALSE(asked);
  // Refused for another reason: no deletion is recorded, so the latch is none, not committable.
  EXPECT_FALSE(
      engine->fenceForRowlessRemovalCommit(RemovalRowlessKind::accountDeleted, neverEnrolled));
  engine->currentState.authToken.reset();
  EXPECT_TRUE(
      engine->fenceForRowlessRemovalCommit(RemovalRowlessKind::neverEnrolled, neverEnrolled));
  EXPECT_TRUE(engine->removalInert);
}

TEST_F(BlockingEngineRemovalTest, ASecondTeardownRunsAgainAndPersistsNothing) {
  engine->enterInertTeardown(true);
  const auto generation = engine->identityGeneration;
  engine->enterInertTeardown(true);
  // One more generation and a second log line show that the repeated teardown really ran instead
  // of returning early.
  EXPECT_EQ(engine->identityGeneration, generation + 1);
  EXPECT_EQ(h.countLines("🔓 REMOVAL COMMITTED → inert"), 2u);
  engine->persistState();
  EXPECT_TRUE(h.hasLine("persistState: removal committed → not persisting"));
}

TEST_F(BlockingEngineRemovalTest, TeardownSyncReportsATimeOutAndRunsOnceTheQueueFrees) {
  engine->currentState.resolvedIPs = {"192.0.2.1"};
  // The queue has not run: the bounded wait gives up.
  EXPECT_FALSE(engine->teardownSync(0));
  h.executor.runUntilIdle();
  EXPECT_TRUE(engine->removalInert);
  EXPECT_TRUE(h.hasLine("ENFORCEMENT-HEALTH teardownSync: called before the removal fence"));
  EXPECT_TRUE(engine->currentState.resolvedIPs.empty());

  std::atomic<bool> answered{false};
  bool result = false;
  // The call blocks until its step has run, so it needs a thread of its own while this one drives
  // the executor. The long time-out keeps a slow machine from turning success into a time-out.
  std::thread waiting([&] {
    result = engine->teardownSync(600);
    answered = true;
  });
  while (!answered) {
    h.executor.runUntilIdle();
    std::this_thread::yield();
  }
  waiting.join();
  EXPECT_TRUE(result);
}

TEST_F(BlockingEngineRemovalTest, SessionIdsAndTheirForgettingAfterATeardown) {
  AutoTrackSessionState app;
  app.sessionId = "b";
  WebAutoTrackSessionState web;
  web.sessionId = "a";
  engine->currentState.autoTrackSessions = {app};
  // Three sessions but two distinct ids: the doubled web session collapses, and "a" sorts ahead of
  // the app's "b".
  engine->currentState.webSessions = std::vector<WebAutoTrackSessionState>{web, web};
  EXPECT_EQ(engine->removalSessionIds(), (std::vector<std::string>{"a", "b"}));

  // Earlier lines are dropped so that a save during start-up cannot be mistaken for one caused by
  // the unknown id.
  h.lines.clear();
  engine->forgetSessionsSettledByTeardown({"zz"});
  EXPECT_FALSE(h.hasLine("persist"));
  EXPECT_EQ(engine->removalSessionIds().size(), 2u);
  engine->forgetSessionsSettledByTeardown({"a", "b"});
  EXPECT_TRUE(engine->removalSessionIds().empty());
  EXPECT_TRUE(h.stateOnDisk()->autoTrackSessions.empty());
}

TEST_F(BlockingEngineRemovalTest, HandoverObligationsHoldClosesAndLogTheirTransitions) {
  // Adopted, yet not held, because no obligation is pending.
  EXPECT_FALSE(engine->closeHeldForHandover("s", 100, true, "app"));
  // The obligation lists no sessions, so only its commit time of 200 decides: a session opened at
  // 100 is held, one opened at 300 is not.
  engine->setRemovalHandoverObligations({RemovalHandoverObligation{200, {}}});
  EXPECT_TRUE(h.hasLine("removal handover: 1 handover ack(s) pending; the sessions they owe are "
                        "held"));
  EXPECT_TRUE(engine->closeHeldForHandover("s", 100, false, "web"));
  EXPECT_TRUE(engine->closeHeldForHandover("s", 100, false, "web"));
  // Two held attempts, one line: the second finds the session already noted.
  EXPECT_EQ(h.countLines("removal handover: web CLOSE of session=s held"), 1u);
  EXPECT_FALSE(engine->closeHeldForHandover("t", 300, false, "web"));
  engine->setRemovalHandoverObligations({});
  EXPECT_TRUE(h.hasLine("removal handover: no pending ack; own closes are not held"));
  EXPECT_TRUE(engine->handoverHeldLogged.empty());
}

TEST(BlockingEngineRemovalBootTest, AnInertBootWritesTheEmptyStateAndPersistsNothing) {
  EngineHarness h;
  h.writeFilterFiles = true;
  h.seedState([](BlockingState &state) { state.blockedDomains = {"a.example"}; });
  // Kept to compare the whole file after the boot, so any save during it would show.
  const auto before = RemovalTestDir::read(h.statePath);
  auto engine = h.build();
  engine->removalInert = true;
  engine->start();
  // Moves the harness clock on, so that a timer left running would get its chance to write or
  // connect before the checks.
  h.executor.advance(120);

  EXPECT_TRUE(h.hasLine("start: committed removal on disk → booting INERT"));
  EXPECT_TRUE(h.hasLine("BEACON DLOG removal"));
  EXPECT_FALSE(h.hasLine("ENFORCEMENT-HEALTH removal boot"));
  EXPECT_TRUE(FilterStateWriter::isEmptyTerminal(h.directory + "/filter_state.json"));
  EXPECT_EQ(RemovalTestDir::read(h.statePath), before);
  EXPECT_TRUE(h.http->streams().empty());
}

} // namespace
} // namespace qm
