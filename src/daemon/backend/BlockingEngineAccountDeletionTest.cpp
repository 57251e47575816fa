/*
 * Plays the engine's account-deletion handling through a harness whose clock, DNS, backend and
 * disk belong to the test. A refused poll arms the consumer, a tick sends the deletion probe, and
 * the answer leaves the posture alone, sets the deletion latch or starts recovery from it. Time
 * moves through `executor.advance`, so backend answers have to be set before the advance that uses
 * them up. Counts of recorded poll tokens and probe tokens show what the engine asked for, while
 * log lines, the epoch and the state on disk show what it decided.
 */
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"
#include "daemon/core/RemovalOwner.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::EngineHarness;
using testing::httpStatus;
using testing::makeFrame;

// The two members are set independently, so a test can pair `deleted == false` with a status such
// as "erasing" that is not a clean bill either.
AccountDeletionStatus answer(bool deleted, std::string status) {
  AccountDeletionStatus result;
  result.deleted = deleted;
  result.status = std::move(status);
  return result;
}

// A signed-in device enforcing one blocked domain, whose backend now refuses
// the token.
std::shared_ptr<BlockingEngine> startRefusedDevice(EngineHarness &h) {
  h.seedState([&](BlockingState &state) { state.lastSync = h.clocks->wallSeconds() - 60; });
  h.dns["a.example"] = {"192.0.2.1"};
  // The queued frame serves the first poll, and the standing 401 answers the polls after it. The
  // device is therefore already blocking when the refusals begin, which lets the tests see whether
  // the posture is kept or dropped.
  h.backend->queued.push_back(makeFrame(true, {"a.example"}));
  h.backend->standing = httpStatus(401);
  auto engine = h.build();
  engine->start();
  // Finishes the start-up sync without moving the clock, so the first refused poll is still to
  // come, on the tick at 30 s.
  h.executor.runUntilIdle();
  return engine;
}

// A device whose state.json carries the deletion latch.
std::shared_ptr<BlockingEngine> startLatchedDevice(EngineHarness &h) {
  // The fingerprint matches the harness's stored token, and the deletion is dated after the last
  // sync (3600 s ago against 7200 s). No frame is queued, since a latched engine must not poll; a
  // poll made anyway would show up in `h.backend->tokens`.
  h.seedState([&](BlockingState &state) {
    state.accountDeletedAt = h.clocks->wallSeconds() - 3600;
    state.accountDeletedTokenFingerprint = RemovalOwner::fingerprint("token-A");
    state.lastSync = h.clocks->wallSeconds() - 7200;
  });
  auto engine = h.build();
  engine->start();
  return engine;
}

// A definitive "not deleted" must change nothing the user sees and must quiet the probes for a
// while, although the polls go on being refused.
TEST(BlockingEngineAccountDeletionTest, ARefusedPollAsksAtOnceAndNotDeletedHoldsForFiveMinutes) {
  EngineHarness h;
  h.backend->standingDeletionStatus = answer(false, "suspended");
  auto engine = startRefusedDevice(h);
  // Counted before the refusal, so that an equal count afterwards proves the probe published no
  // new state.
  const auto published = h.published.size();

  // The tick at 30 s does both steps: its poll is refused, which arms the consumer, and the probe
  // goes out without waiting for another tick.
  h.executor.advance(30);
  ASSERT_EQ(h.backend->deletionStatusTokens, std::vector<std::string>{"token-A"});
  EXPECT_TRUE(h.hasLine("account-deletion probe #1 (pre-latch): asking the backend whether this "
                        "account was deleted"));
  EXPECT_TRUE(h.hasLine("account-deletion probe: server says not deleted (status=suspended) → "
                        "posture retained, consumer disarmed for 300s"));
  EXPECT_FALSE(engine->accountDeletionLatched());
  EXPECT_TRUE(engine->currentState.shouldBlock);
  EXPECT_EQ(h.published.size(), published);

  // The hold runs from the probe at 30 s to 330 s. This advance ends at 300 s, still inside it.
  h.executor.advance(270); // refused polls at 60 ... 300 s: held
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 1u);
  // The clock reaches 360 s, past the end of the hold at 330 s, so one more refusal leads to a
  // second probe. Its answer starts another hold, which is why the count stops at two.
  h.executor.advance(60);
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 2u);
}

// Uses 403 where the other tests use 401, so both refusals are shown to arm the probe. No frame is
// queued here, which makes the very first poll the refused one.
TEST(BlockingEngineAccountDeletionTest, ARefusalDuringStartIsProbedOnTheFirstTick) {
  EngineHarness h;
  h.seedState();
  h.backend->standing = httpStatus(403);
  auto engine = h.build();
  engine->start();
  h.executor.runUntilIdle();
  // Arming and sending are separate steps during start: the consumer is armed, yet no probe has
  // gone out until a tick comes.
  EXPECT_TRUE(engine->accountDeletionConsumer.isArmed());
  EXPECT_TRUE(h.backend->deletionStatusTokens.empty());
  h.executor.advance(30);
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 1u);
}

// A probe without an answer is no verdict. The engine keeps its posture and retries quickly at
// first, then slowly, so a long outage costs few requests.
TEST(BlockingEngineAccountDeletionTest, FailedProbesRetryEachTickForAMinuteThenEveryFiveMinutes) {
  EngineHarness h;
  auto engine = startRefusedDevice(h); // the deletion status times out
  h.executor.advance(30);              // armed and probed at 30 s
  EXPECT_TRUE(h.hasLine("account-deletion probe: no definitive answer (timed out) → posture "
                        "retained, will retry"));
  h.executor.advance(60); // retried at 60 and 90 s (the second 60 s after arming)
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 3u);
  // The clock stands at 90 + 290 = 380 s, ten seconds short of the next slow probe at 390 s.
  h.executor.advance(290);
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 3u);
  h.executor.advance(10); // 90 + 300 s
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 4u);
  EXPECT_FALSE(engine->accountDeletionLatched());
}

// Follows one device through the whole cycle: confirmed deletion, an inert stretch, a restart that
// is still inert, and recovery. The harness outlives the first engine, so the second one reads the
// same disk and the backend's counters run on.
TEST(BlockingEngineAccountDeletionTest, DeletedLatchesInertSurvivesARestartAndActiveRecovers) {
  EngineHarness h;
  h.backend->standingDeletionStatus = answer(true, "deleted");
  {
    auto engine = startRefusedDevice(h);
    // Makes sure there is a posture to lose; without it the later checks for an unblocked state
    // would pass on a device that had never blocked.
    ASSERT_TRUE(engine->currentState.shouldBlock);
    h.executor.advance(30);
    EXPECT_TRUE(engine->accountDeletionLatched());
    EXPECT_TRUE(h.hasLine("🔓 ACCOUNT DELETED (server-confirmed deleted:true)"));
    EXPECT_TRUE(h.hasLine("BEACON DLOG account_deletion disp=confirmed action=drop_posture"));
    EXPECT_TRUE(h.hasLine("BEACON DLOG account_epoch reason=deletionConfirmed epoch=1"));
    const auto disk = h.stateOnDisk();
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->accountDeletedAt);
    EXPECT_EQ(disk->accountDeletedTokenFingerprint, RemovalOwner::fingerprint("token-A"));
    EXPECT_FALSE(disk->shouldBlock);
    EXPECT_TRUE(disk->blockedDomains.empty());
    // The token stays on disk although the account is gone: the probes that can end the latch,
    // including those after a restart, are asked with it.
    EXPECT_EQ(disk->authToken, "token-A");
    ASSERT_FALSE(h.published.empty());
    // The last published state has to be the empty one, because the readers of the published state
    // must drop the blocks too, not just the engine's own copy.
    EXPECT_FALSE(h.published.back().shouldBlock);
    EXPECT_TRUE(h.published.back().blockedDomains.empty());
    EXPECT_TRUE(h.published.back().blockedIPs.empty());

    // Inert: no polls, no fail-closed; one probe every 300 s.
    const auto polls = h.backend->tokens.size();
    // The clock goes from 30 s to 630 s. Probes fall due at 330 s and 630 s, which with the first
    // one makes three, while the poll count does not move.
    h.executor.advance(600);
    EXPECT_EQ(h.backend->tokens.size(), polls);
    EXPECT_EQ(h.backend->deletionStatusTokens.size(), 3u);
    EXPECT_FALSE(engine->currentState.shouldBlock);
    // Ten minutes without a successful sync must not be taken for an outage here, or the
    // fail-closed rule would block a device whose account no longer exists.
    EXPECT_FALSE(h.hasLine("fail-closed: activating blocking"));
  }

  // A restart boots inert and asks again on the first tick; "active" and one
  // accepted frame end the latch.
  h.backend->standingDeletionStatus = answer(false, "active");
  // The frame is needed as well as the "active" answer: the answer only permits a recovery sync,
  // and the latch falls once that sync's frame is accepted.
  h.backend->standing = makeFrame(true, {"a.example"});
  const auto polls = h.backend->tokens.size();
  auto engine = h.build();
  engine->start();
  EXPECT_TRUE(h.hasLine(" → booting INERT (no sync, no apply, no SSE) until a new login"));
  EXPECT_EQ(h.backend->tokens.size(), polls);
  h.executor.advance(30);
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 4u);
  EXPECT_TRUE(h.hasLine("account-deletion probe (latched): server says ACTIVE → recovering via a "
                        "200 sync"));
  EXPECT_TRUE(h.hasLine("🔒 ACCOUNT RECOVERED"));
  // Recovery takes exactly one poll, so the frame that ends the latch is also the one that
  // restores the blocked domain.
  EXPECT_EQ(h.backend->tokens.size(), polls + 1);
  EXPECT_FALSE(engine->accountDeletionLatched());
  EXPECT_FALSE(h.stateOnDisk()->accountDeletedAt);
  EXPECT_TRUE(engine->currentState.shouldBlock);
  EXPECT_EQ(engine->currentState.blockedDomains, std::vector<std::string>{"a.example"});
  // The next tick polls again, which shows that the ordinary cadence has resumed after the
  // recovery sync.
  h.executor.advance(30);
  EXPECT_EQ(h.backend->tokens.size(), polls + 2);
}

// An "active" answer does not end the latch by itself; the frame fetched after it must also pass
// the fences of `updateState`.
TEST(BlockingEngineAccountDeletionTest, ARecoveryFrameTheFenceRejectsKeepsTheLatch) {
  EngineHarness h;
  h.backend->standingDeletionStatus = answer(false, "active");
  BlockingStateData stale = makeFrame(false, {});
  // Generation 3 lies below the 5 seeded as already applied, so the frame counts as older than the
  // state on the device and is rejected.
  stale.enforcementGen = 3;
  h.backend->standing = stale;
  // Only the deletion time is seeded, without a fingerprint: the time alone is enough to boot the
  // engine latched.
  h.seedState([&](BlockingState &state) {
    state.accountDeletedAt = h.clocks->wallSeconds() - 3600;
    state.appliedWebEnforcementGen = 5;
  });
  auto engine = h.build();
  engine->start();
  h.executor.advance(30);
  EXPECT_TRUE(h.hasLine("account-deletion recovery sync: frame REJECTED by updateState's fences → "
                        "staying latched; next probe on the cadence"));
  EXPECT_TRUE(engine->accountDeletionLatched());
  // The clock has not moved since the probe, so the next one is expected exactly 300 s from now; a
  // rejected frame does not lead to quicker retries.
  EXPECT_EQ(engine->accountDeletionConsumer.nextProbeMono, h.clocks->continuousSeconds() + 300);
}

TEST(BlockingEngineAccountDeletionTest, LatchedAnswersOtherThanActiveStayInert) {
  struct Case {
    BackendResult<AccountDeletionStatus> answer;
    const char *line;
    // The account epoch expected after one probe, counted from 0. A repeated "deleted" raises it
    // to 1, while an undecided status or a failed request leaves it alone.
    int epoch;
  };
  const Case cases[] = {
      {answer(true, "deleted"),
       "account-deletion probe (latched): server still says deleted → staying inert", 1},
      {answer(false, "erasing"),
       "account-deletion probe (latched): status=erasing → staying inert until a new login", 0},
      {httpStatus(502),
       "account-deletion probe (latched): no definitive answer (bad response (HTTP 502)) → staying "
       "inert, next probe on the cadence",
       0},
  };
  for (const auto &c : cases) {
    // Each case gets a harness of its own, since the epoch, the log lines and the latch would
    // otherwise carry over from the case before.
    EngineHarness h;
    h.backend->standingDeletionStatus = c.answer;
    auto engine = startLatchedDevice(h);
    h.executor.advance(30);
    EXPECT_TRUE(h.hasLine(c.line)) << c.line;
    EXPECT_EQ(engine->accountEpoch, c.epoch) << c.line;
    EXPECT_TRUE(engine->accountDeletionLatched()) << c.line;
    EXPECT_TRUE(h.backend->tokens.empty()) << c.line;
  }
}

TEST(BlockingEngineAccountDeletionTest, RepeatedDeletedStoresTheFingerprintOnceAndBumpsEachTime) {
  EngineHarness h;
  h.backend->standingDeletionStatus = answer(true, "deleted");
  auto engine = startLatchedDevice(h);
  // Clears the fingerprint in memory only, as if the latch had been set without one. The value
  // found on disk afterwards must then have been written by the probe's answer.
  engine->currentState.accountDeletedTokenFingerprint.reset();
  h.executor.advance(30);
  EXPECT_EQ(h.stateOnDisk()->accountDeletedTokenFingerprint, RemovalOwner::fingerprint("token-A"));
  // The second probe comes at 330 s. It bumps the epoch again, to 2, although the fingerprint is
  // already stored by then.
  h.executor.advance(300);
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 2u);
  EXPECT_EQ(engine->accountEpoch, 2);
  EXPECT_TRUE(h.hasLine("BEACON DLOG account_epoch reason=repeatedDeleted epoch=2"));
}

// A new login during the latch is taken in at once, but it does not unlatch the engine: the server
// has to vouch for the new token first.
TEST(BlockingEngineAccountDeletionTest, ANewTokenWhileLatchedIsStoredAndProbedAtOnce) {
  EngineHarness h;
  auto engine = startLatchedDevice(h);
  engine->setAuthToken("token-B", "dev-B");
  // The clock stays where it is, so the probe seen below cannot have come from a tick. It gets no
  // definitive answer, and the latch therefore holds.
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.hasLine("setAuthToken while account-deletion latched (len=7) → storing + "
                        "re-probing; the latch clears only on the server's active answer"));
  EXPECT_EQ(h.backend->deletionStatusTokens, std::vector<std::string>{"token-B"});
  EXPECT_TRUE(h.backend->tokens.empty());
  EXPECT_EQ(h.stateOnDisk()->authToken, "token-B");
  EXPECT_EQ(h.stateOnDisk()->deviceId, "dev-B");
  EXPECT_TRUE(engine->accountDeletionLatched());
  // The token change accounts for one step of each counter. They are separate: the epoch belongs
  // to the account, the generation to the account together with its device.
  EXPECT_EQ(engine->accountEpoch, 1);
  EXPECT_EQ(engine->identityGeneration, 1);
}

TEST(BlockingEngineAccountDeletionTest, AnAnswerForTheOldTokenNeverLatchesTheNewOne) {
  EngineHarness h;
  h.backend->standingDeletionStatus = answer(true, "deleted");
  auto engine = startRefusedDevice(h);
  // Set by hand so that arming sends a probe straight away, without a refused poll and a tick in
  // between.
  engine->authTokenInvalid = true;
  engine->armAccountDeletionProbe(); // asks for token A
  // The change is queued while the probe for token A is still out, so "deleted" arrives when token
  // B is current. Accepting it would drop the new account's blocks because of the old account's
  // deletion.
  engine->setAuthToken("token-B", "");
  h.backend->standing = makeFrame(true, {"a.example"});
  h.executor.runUntilIdle();
  EXPECT_EQ(h.backend->deletionStatusTokens, std::vector<std::string>{"token-A"});
  EXPECT_TRUE(h.hasLine("account-deletion probe: result for a superseded token, discarding"));
  EXPECT_FALSE(engine->accountDeletionLatched());
  // The token change replaced the whole consumer, which is why the flight mark is gone even though
  // the old result itself was discarded.
  EXPECT_FALSE(engine->accountDeletionConsumer.inFlight);
}

// Token and epoch cannot tell two probes of the same account apart, so a serial number does. An
// outdated result must leave the flight mark alone, or a second probe could start beside the one
// still out.
TEST(BlockingEngineAccountDeletionTest, OnlyTheNewestProbesResultEndsItsFlight) {
  EngineHarness h;
  auto engine = startRefusedDevice(h);
  engine->authTokenInvalid = true;
  engine->armAccountDeletionProbe();
  ASSERT_TRUE(engine->accountDeletionConsumer.inFlight);
  // The result passed in below carries this serial minus one with the current token and epoch, so
  // the serial is the only thing that can reject it.
  const auto newest = engine->accountDeletionProbeSerial;

  // An older probe's result, of this token and epoch, arrives meanwhile.
  engine->applyAccountDeletionProbeResult(answer(false, "active"), "token-A", engine->accountEpoch,
                                          newest - 1);
  EXPECT_TRUE(h.hasLine("account-deletion probe: result for a superseded token, discarding"));
  EXPECT_TRUE(engine->accountDeletionConsumer.inFlight);
  EXPECT_TRUE(engine->accountDeletionConsumer.isArmed());
  EXPECT_EQ(engine->accountDeletionProbeSerial, newest);
  h.executor.runUntilIdle();
  // Still one request: discarding the older result neither sent a new probe nor disturbed the real
  // one.
  EXPECT_EQ(h.backend->deletionStatusTokens.size(), 1u);
}

} // namespace
} // namespace qm
