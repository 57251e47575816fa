/*
 * Runs a BlockingEngine against a scripted backend, with a clock and executor the test moves by
 * hand, to check how web session rows are adopted, heartbeated, closed and dropped. Most of the
 * checks read three things: the posts the backend received, the diagnostic lines, and the rows
 * written to disk. The fixture's startWith seeds the state, sets the answer to every poll and
 * starts the engine; a test then advances time or changes the engine's fields directly and looks
 * at the result.
 */
#include "daemon/backend/AutoTrackAnswers.h"
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::EngineHarness;
using testing::httpStatus;

constexpr const char *kDomain = "video.example";

// A row without reblockEpoch is open and gets heartbeats; one with it is already closing and gets
// a CLOSE that reports this time.
WebAutoTrackSessionState webRow(const std::string &id, std::optional<double> reblockEpoch = {}) {
  WebAutoTrackSessionState row;
  row.domain = kDomain;
  row.sessionId = id;
  row.deviceId = "dev-A";
  row.openedAt = 1'700'000'000;
  row.reblockEpoch = reblockEpoch;
  return row;
}

BlockingStateData::ActiveSession ownedOrphan(const std::string &id) {
  return testing::ownedWebSession(id, kDomain);
}

// A frame that lets the daemon meter the domain, with a web lease.
BlockingStateData leaseFrame(std::int64_t stateGen,
                             std::vector<BlockingStateData::ActiveSession> active,
                             std::int64_t enforcementGen = 7) {
  // The two generations order different things: stateGen is the token of the lease, enforcementGen
  // that of the config, and a frame can be stale in either.
  BlockingStateData frame = testing::meteredFrame(kDomain);
  frame.stateGen = stateGen;
  frame.enforcementGen = enforcementGen;
  frame.activeSessions = std::move(active);
  return frame;
}

struct ClosePost {
  std::string sessionId;
  double reshieldAt;
};

// Keeps the order of sending and skips posts to other paths. Reading with at() makes a CLOSE that
// lacks either field fail the test with an exception.
std::vector<ClosePost> closePosts(const testing::ScriptedBackend &backend) {
  std::vector<ClosePost> posts;
  for (const auto &post : backend.posts) {
    if (post.path == AutoTrackAnswers::closePath) {
      posts.push_back({post.body.at("session_id").get<std::string>(),
                       post.body.at("reshield_at_epoch").get<double>()});
    }
  }
  return posts;
}

class BlockingEngineWebSessionsTest : public ::testing::Test {
protected:
  // Builds and starts an engine over state.json holding `rows`; the backend
  // answers every poll with `frame`.
  void startWith(std::vector<WebAutoTrackSessionState> rows, BlockingStateData frame,
                 bool browserShowsDomain) {
    h.seedState([&](BlockingState &state) {
      state.deviceId = "dev-A";
      state.autoTrackDomains = {kDomain};
      // With no rows the field stays unset, so the engine starts as if it had never stored a web
      // session.
      if (!rows.empty()) {
        state.webSessions = rows;
      }
    });
    h.backend->standing = std::move(frame);
    engine = h.build();
    // Set before start, because the first reconcile already logs lines that tests look for.
    engine->webDiagnosticLog = [this](const std::string &line) { h.lines.push_back(line); };
    // Reported before start too: an open row whose site no browser shows would be closed by the
    // first step.
    if (browserShowsDomain) {
      testing::reportWebOpen(*engine, kDomain);
    }
    engine->start();
  }

  // Reads the saved file and not the engine's memory, so a change that was never persisted fails
  // the test. An unset list reads as empty.
  std::vector<WebAutoTrackSessionState> storedRows() const {
    return h.stateOnDisk()->webSessions.value_or(std::vector<WebAutoTrackSessionState>{});
  }

  // Declared before the engine, so the fixture's reference to the engine is released while the
  // harness still exists.
  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine;
};

TEST_F(BlockingEngineWebSessionsTest, AnOwnedOrphanIsAdoptedAndClosedOnce) {
  h.backend->standingPost = std::string(R"({"close_reason":"device_confirmed"})");
  // Read before start, as adoption stamps the row with the wall time of that moment. The CLOSE
  // must carry exactly this value although the clock moves on before the check.
  const double adoptedAt = h.clocks->wallSeconds();
  startWith({}, leaseFrame(10, {ownedOrphan("orphan-1")}), false);
  EXPECT_TRUE(h.hasLine("web reconcile: adopting orphan session(s) [\"orphan-1 (video.example)\"] "
                        "as CLOSED (reshield=now, state_gen 10)"));
  h.executor.advance(1);

  const auto posts = closePosts(*h.backend);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].sessionId, "orphan-1");
  EXPECT_EQ(posts[0].reshieldAt, adoptedAt);
  EXPECT_TRUE(h.hasLine("web row removed (close ok): session=orphan-1 domain=video.example "
                        "close_reason=device_confirmed stop=false depletion=false"));
  EXPECT_TRUE(storedRows().empty());

  // The backend's lagging view lists it again: it is not adopted again.
  h.executor.advance(65);
  EXPECT_EQ(closePosts(*h.backend).size(), 1u);
  EXPECT_EQ(h.countLines("adopting orphan"), 1u);
}

// Each of the first three sessions differs from an adoptable orphan in one field, so each shows
// that this one condition is enough to refuse it.
TEST_F(BlockingEngineWebSessionsTest, OrphansThatAreNotOursOrComeStaleAreNotAdopted) {
  auto otherDevice = ownedOrphan("o-2");
  otherDevice.deviceId = "dev-B";
  auto notOwned = ownedOrphan("o-3");
  notOwned.daemonOwned = false;
  auto appSession = ownedOrphan("o-4");
  appSession.isWeb = false;
  startWith({}, leaseFrame(10, {otherDevice, notOwned, appSession}), false);
  // The app row is the app lane's to adopt, never the web lane's.
  EXPECT_FALSE(h.hasLine("web reconcile: adopting orphan"));

  // An older frame replayed: lower enforcement and state generations.
  h.backend->standing = leaseFrame(9, {ownedOrphan("o-5")}, 5);
  // Long enough for another poll. Session o-5 would be adoptable on its own; only the stale token
  // 9 against the applied 10 keeps it out.
  h.executor.advance(31);
  EXPECT_TRUE(h.hasLine("web config frame DISCARDED (stale enforcement_gen 5 < applied 7)"));
  EXPECT_TRUE(h.hasLine("web lease frame DISCARDED (stale token 9 vs applied 10; "
                        "reblock_requested web rows []; repeats since last line: 0;"));
  EXPECT_FALSE(h.hasLine("web reconcile: adopting orphan"));
  // The loop also passes with no posts at all; it rules out a CLOSE for any of the other sessions.
  for (const auto &post : closePosts(*h.backend)) {
    EXPECT_EQ(post.sessionId, "o-4") << "only the app lane closes its own orphan";
  }
  // A refused frame must not lower the mark, or the next replay of the same frame would be
  // accepted.
  EXPECT_EQ(engine->currentState.appliedWebLeaseHighWater, 10);
}

TEST_F(BlockingEngineWebSessionsTest, HeartbeatsEvery45SecondsAnd404RemovesTheRow) {
  h.backend->standingHeartbeat = WebHeartbeatOutcome::alive();
  startWith({webRow("open-1"), webRow("open-2"), webRow("closing", 1'700'000'100)},
            testing::meteredFrame(kDomain), true);
  // Failing posts keep the closing row stored, so three seeded rows minus the ended one leave two
  // at the end.
  h.backend->standingPost = httpStatus(500);
  h.executor.advance(44);
  EXPECT_TRUE(h.backend->heartbeats.empty());
  // The time of the tick that is one second ahead. The row stores it cut to whole seconds, hence
  // the floor below.
  const double tickAt = engine->autoTrackNow() + 1;
  h.executor.advance(1);
  EXPECT_EQ(h.backend->heartbeats, (std::vector<std::string>{"open-1", "open-2"}));
  EXPECT_EQ(storedRows().at(0).lastHeartbeatSentAt, std::floor(tickAt));

  // The backend ended one: its row goes, its tunnels are cut, and the user's
  // stop holds the site the browser still shows.
  h.backend->queuedHeartbeats = {WebHeartbeatOutcome::endedWith("user_closed")};
  const auto generationBefore = engine->policyGeneration;
  h.executor.advance(45);
  // Two rounds of two heartbeats. The single queued answer goes to open-1, the first row asked,
  // and open-2 gets the standing answer that it is alive.
  EXPECT_EQ(h.backend->heartbeats.size(), 4u);
  EXPECT_TRUE(h.hasLine("web row removed (heartbeat 404): session=open-1 domain=video.example "
                        "close_reason=user_closed stop=true depletion=false"));
  EXPECT_TRUE(h.hasLine("web stop hold CREATED domain=video.example hold="));
  // Removing the row and creating the hold together raise the policy generation once, not twice.
  EXPECT_EQ(engine->policyGeneration, generationBefore + 1);
  const auto rows = storedRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].sessionId, "open-2");
  EXPECT_EQ(engine->recentlyRemovedWebSessionIds, std::vector<std::string>{"open-1"});
}

TEST_F(BlockingEngineWebSessionsTest, AHeartbeatStillInFlightIsNotDoubled) {
  startWith({webRow("open-1")}, testing::meteredFrame(kDomain), true);
  // Both ticks run inside one queued block, so no answer can be handled between them and the
  // second must find open-1 still in flight.
  engine->queue->async([e = engine] {
    e->webHeartbeatTick();
    e->webHeartbeatTick();
  });
  h.executor.runUntilIdle();
  EXPECT_EQ(h.backend->heartbeats, std::vector<std::string>{"open-1"});
  EXPECT_TRUE(engine->webHeartbeatInFlight.empty());
}

TEST_F(BlockingEngineWebSessionsTest, ACloseAnswered500BacksOffKeepingItsReshieldTime) {
  // Lies 20 s in the past, so a retry that stamped the current time instead would be noticed.
  const double epoch = h.clocks->wallSeconds() - 20;
  h.backend->queuedPosts = {httpStatus(500), httpStatus(500), httpStatus(500)};
  h.backend->standingPost = httpStatus(404);
  startWith({webRow("c-1", epoch)}, testing::meteredFrame(kDomain), true);

  // Sent at start, then re-sent by the 5 s steps only once 2, 4, 8 s passed.
  const std::pair<double, std::size_t> timeline[] = {{1, 1}, {4, 2}, {5, 3}, {5, 3}, {5, 4}};
  // The checks fall at 1, 5, 10, 15 and 20 s. The failure at the start allows a retry from 2 s,
  // sent by the step at 5; that failure waits 4 s, so the step at 10 sends; the next waits 8 s,
  // until 18, so the step at 15 stays silent and the one at 20 sends the fourth.
  for (const auto &[step, posts] : timeline) {
    h.executor.advance(step);
    EXPECT_EQ(closePosts(*h.backend).size(), posts) << engine->autoTrackNow();
  }
  for (const auto &post : closePosts(*h.backend)) {
    EXPECT_EQ(post.reshieldAt, epoch);
  }
  EXPECT_EQ(h.countLines("web CLOSE keep+retry (bad response (HTTP 500)) for c-1"), 3u);
  EXPECT_TRUE(h.hasLine("web CLOSE settled (bad response (HTTP 404)) for c-1 — dropping"));
  EXPECT_TRUE(h.hasLine("web row removed (close settled): session=c-1 domain=video.example "
                        "close_reason=none stop=false depletion=false"));
  EXPECT_TRUE(storedRows().empty());
  h.executor.advance(60);
  // The 404 settled the session, so a further minute brings no fifth CLOSE.
  EXPECT_EQ(closePosts(*h.backend).size(), 4u);
}

TEST_F(BlockingEngineWebSessionsTest, APendingRemovalHandoverHoldsTheWebClose) {
  h.backend->standingPost = httpStatus(404);
  startWith({}, testing::meteredFrame(kDomain), false);
  engine->setRemovalHandoverObligations({RemovalHandoverObligation{0, {"h-1"}}});
  // Put straight into the running engine with its reshield time set, so its CLOSE is due at the
  // next step and only the handover can hold it back.
  engine->currentState.webSessions = {webRow("h-1", h.clocks->wallSeconds())};
  h.executor.advance(10);
  EXPECT_TRUE(closePosts(*h.backend).empty());
  // Ten seconds cover more than one step, yet the held CLOSE is logged a single time.
  EXPECT_EQ(h.countLines("removal handover: web CLOSE of session=h-1 held; the handover ack "
                         "settles it at the commit time"),
            1u);

  // Once the handover is settled the CLOSE goes out.
  engine->setRemovalHandoverObligations({});
  h.executor.advance(5);
  EXPECT_EQ(closePosts(*h.backend).size(), 1u);
}

TEST_F(BlockingEngineWebSessionsTest, AClosedRowHasItsTunnelsCutOnceAndOneCloseInFlight) {
  // A 503 leaves the row stored and closing, so the later steps meet it again.
  h.backend->standingPost = httpStatus(503);
  startWith({webRow("s-1")}, testing::meteredFrame(kDomain), true);
  const auto generation = engine->policyGeneration;
  // The browser leaves the site: the next step closes the row.
  engine->openMeteredByInstance = MeteredSensors::noInstances();
  engine->webAutoTrackReconcile(std::nullopt);
  // Nothing runs between the two calls, so the first CLOSE is still unanswered. The second call
  // must neither cut the tunnels again nor send another CLOSE.
  engine->webAutoTrackReconcile(std::nullopt);
  EXPECT_EQ(engine->policyGeneration, generation + 1);
  EXPECT_EQ(engine->webClosingInFlight, std::set<std::string>{"s-1"});
  h.executor.runUntilIdle();
  EXPECT_EQ(closePosts(*h.backend).size(), 1u);
  ASSERT_EQ(storedRows().size(), 1u);
  EXPECT_TRUE(storedRows()[0].reblockEpoch);
  h.executor.advance(30);
  // The steps and retries of these 30 s must not raise the generation again, as the row was
  // already cut.
  EXPECT_EQ(engine->policyGeneration, generation + 1);
}

TEST_F(BlockingEngineWebSessionsTest, AnEqualTokenOmissionForcesOneResyncPerEpisode) {
  auto row = webRow("s-1");
  // Equal to the state generation of the lease below, which lists no session. The lease is thus as
  // new as the row's own token and still omits it.
  row.openToken = 10;
  startWith({row}, leaseFrame(10, {}), true);
  const char *line = "web lease INVARIANT FAILURE (equal-token omission) for [\"s-1\"] — forcing "
                     "ONE authoritative re-sync (sessions kept charging)";
  EXPECT_EQ(h.countLines(line), 1u);
  const auto polls = h.backend->tokens.size();
  h.executor.advance(12);
  EXPECT_EQ(h.countLines(line), 1u);
  // One extra poll is the forced re-sync; the steps in between see the same omission and do not
  // ask again.
  EXPECT_EQ(h.backend->tokens.size(), polls + 1);
  EXPECT_FALSE(storedRows().at(0).reblockEpoch);

  // The lease lists it for a while; a later omission forces once more.
  engine->syncedWebLeaseIds = {"s-1"};
  // Seeing the session listed ends the episode and empties webInvariantForcedFor, which is why the
  // next omission may log and force once more.
  engine->webAutoTrackReconcile(std::nullopt);
  EXPECT_TRUE(engine->webInvariantForcedFor.empty());
  engine->syncedWebLeaseIds.clear();
  engine->webAutoTrackReconcile(std::nullopt);
  EXPECT_EQ(h.countLines(line), 2u);
}

TEST_F(BlockingEngineWebSessionsTest, RecentlyRemovedIdsKeepTheNewest256) {
  startWith({}, testing::meteredFrame(kDomain), false);
  // Adds one id more than the list holds, so id-0 falls out and id-1 becomes the oldest.
  for (int i = 0; i < 257; ++i) {
    engine->noteWebSessionRemovedLocked("id-" + std::to_string(i));
  }
  auto &ids = engine->recentlyRemovedWebSessionIds;
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), "id-1");
  // Noting an id that is already in the list moves it to the newest place and does not store it
  // twice, so nothing else is pushed out.
  engine->noteWebSessionRemovedLocked("id-5");
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.back(), "id-5");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "id-5"), 1);
}

TEST_F(BlockingEngineWebSessionsTest, LeaseFreshnessIgnoresWallClockSteps) {
  startWith({}, leaseFrame(10, {}), true);
  h.backend->standing = BackendError{SyncError::timeout()}; // no later lease
  // Uses the row as a probe: a listed row without a token is given one only while the lease counts
  // as fresh. The row is built anew on each call, so an earlier result cannot leak into the next.
  auto leasedRowTakesToken = [&] {
    engine->currentState.webSessions = std::vector{webRow("s-1")};
    engine->syncedWebLeaseIds = {"s-1"};
    const auto d = engine->webAutoTrackDecisionLocked(engine->autoTrackNow(), std::nullopt);
    return d.sessions.at(0).openToken.has_value();
  };
  EXPECT_TRUE(leasedRowTakesToken());
  h.executor.advance(100);
  const double wall = h.clocks->wallSeconds();
  // An hour forward would make a lease timed by the wall clock look expired, and an hour back
  // would make its age negative. Neither may change the answer.
  for (const double step : {+3600.0, -3600.0}) {
    h.clocks->setWallSeconds(wall + step);
    EXPECT_TRUE(leasedRowTakesToken()) << step;
  }
  h.clocks->setWallSeconds(wall);
  h.clocks->advance(51);
  // The lease is now 151 s old by elapsed time, which is past its life; at 100 s it was still
  // good.
  EXPECT_FALSE(leasedRowTakesToken());

  // A frame without a state generation makes the lease unusable at once.
  engine->ingestWebLeaseTokenLocked(11, std::vector<BlockingStateData::ActiveSession>{}, false);
  EXPECT_TRUE(leasedRowTakesToken());
  engine->ingestWebLeaseTokenLocked(std::nullopt, std::nullopt, false);
  EXPECT_FALSE(leasedRowTakesToken());
  // Nor is a frame without active sessions a lease.
  EXPECT_FALSE(engine->ingestWebLeaseTokenLocked(12, std::nullopt, false).accepted);
  EXPECT_FALSE(leasedRowTakesToken());
}

TEST_F(BlockingEngineWebSessionsTest, AHardDenyWhileDepletedClosesEveryOpenRowWithFeedback) {
  h.backend->standingPost = httpStatus(503);
  auto stopped = webRow("s-2");
  stopped.stopRequested = true;
  startWith({webRow("s-1"), stopped, webRow("c-1", 1'700'000'000)}, testing::meteredFrame(kDomain),
            true);
  h.executor.runUntilIdle();
  // Coins on and no energy left put the account in the depleted state, so the deny has to mark its
  // closes as depletion.
  engine->currentState.coinsEnabled = true;
  engine->currentState.energy = 0;
  engine->currentFormula.reset();
  const auto generation = engine->policyGeneration;
  engine->webScopedHardDenyLocked("open refused: server hard block");
  h.executor.runUntilIdle();

  // Only s-1 and s-2 were open. Row c-1 was already closing, so it is not closed again and gets no
  // depletion mark.
  EXPECT_EQ(h.countLines("(web-scoped hard deny)"), 2u);
  const auto rows = storedRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].depletionClose, true);
  EXPECT_EQ(rows[1].depletionClose, true);
  EXPECT_FALSE(rows[2].depletionClose);
  // The two closes share one raise of the generation.
  EXPECT_EQ(engine->policyGeneration, generation + 1);
  // One feedback, for the row the user did not stop.
  h.clocks->advance(2);
  const auto served =
      engine->depletionFeedback.served(engine->accountEpoch, engine->clock->monotonicSeconds());
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].targets, (std::vector<DepletionFeedbackBuffer::Target>{
                                   {kDomain, DepletionTargetKind::website}}));
  // The deny counts once, however many rows it closed.
  EXPECT_EQ(engine->webHardDenyGeneration, 1);
}

} // namespace
} // namespace qm
