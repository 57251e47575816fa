// The app auto-track lane on virtual time: a fake process table, a scripted
// backend, and the engine's own queues on one manual executor.
#include "base/time/TimeFormat.h"
#include "daemon/autotrack/AppSessionTestBackend.h"
#include "daemon/core/BlockingEngine.h"

#include <csignal>
#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::AppSessionBackend;
using testing::EngineHarness;
using testing::httpStatus;
using Signals = std::vector<std::pair<std::int32_t, int>>;

constexpr const char *tracked = "com.example.tracked";
constexpr std::int32_t trackedPid = 20;
// Compared with the whole list of signals sent, so a second kill or a signal to another process
// fails the test.
const Signals killedOnce = {{trackedPid, SIGKILL}};

// Not blocking, with energy to spend, and `tracked` an installed app metered
// by auto-track.
void seedTrackedApp(EngineHarness &h) {
  // An OPEN needs shouldBlock off, energy left and a device id; without any one of them the step
  // would kill the app instead of metering it.
  h.seedState([](BlockingState &state) {
    state.shouldBlock = false;
    state.energy = 10;
    state.deviceId = "device-A";
    state.autoTrackApps = {tracked};
  });
  h.bundles->addApp("/Applications/Tracked.app", tracked);
}

// The tracked app already runs when the engine is built, and CLOSEs succeed unless a test scripts
// another answer. Work that is due now runs in step(), while retries, timers and backoffs need the
// clock to be advanced.
class BlockingEngineAutoTrackTest : public ::testing::Test {
protected:
  void SetUp() override {
    seedTrackedApp(h);
    launch();
    // The standing answer to posts is an empty object, which the CLOSE path takes for a success.
    h.backend->standingPost = std::string("{}");
    engine = testing::buildWithAppSessions(h, backend);
  }

  void launch() {
    h.processes->add(trackedPid, "/Applications/Tracked.app/Contents/MacOS/tracked", 200);
  }

  // One step, and everything it starts that is due now.
  void step() {
    engine->autoTrackTick();
    h.executor.runUntilIdle();
  }

  // Picks the CLOSE requests out of all posts, in the order sent. The list is built anew on each
  // call, so it shows the posts up to that moment.
  std::vector<testing::ScriptedBackend::Post> closes() const {
    std::vector<testing::ScriptedBackend::Post> found;
    for (const auto &post : h.backend->posts) {
      if (post.path == "/tasks/auto-track/close/") {
        found.push_back(post);
      }
    }
    return found;
  }

  // A session of the tracked app on this device, still open. The fixed openedAt is what the
  // handover test sets its commit times against; an openToken of none stands for a session without
  // a baseline.
  static AutoTrackSessionState record(std::string id, std::optional<std::int64_t> openToken) {
    AutoTrackSessionState s;
    s.bundleId = tracked;
    s.sessionId = std::move(id);
    s.deviceId = "device-A";
    s.openedAt = 1'767'000'000;
    s.openToken = openToken;
    return s;
  }

  // Declared before the backend, which is built from it; members are initialised in the order of
  // their declaration.
  EngineHarness h;
  std::shared_ptr<AppSessionBackend> backend = std::make_shared<AppSessionBackend>(h.backend);
  std::shared_ptr<BlockingEngine> engine;
};

// A user's copy of the metered app is the app, whatever its name: it opens a
// session and goes when the session ends, or at once when none can be opened.
// The system's own program of the same bytes is neither.
TEST(BlockingEngineAutoTrackCopyTest, ACopyOfTheAppIsMeteredAndEndedAsTheAppIs) {
  constexpr std::int32_t copyPid = 30;
  constexpr std::int32_t systemPid = 31;
  struct Case {
    const char *what;
    // None: the backend refuses the session.
    std::optional<double> budget;
  };
  for (const Case &c : {Case{"a session of 10 s", 10.0}, Case{"no session", std::nullopt}}) {
    EngineHarness h;
    // The app's own process is not started here, so a session or a kill can come only from the
    // copy or the system's program.
    seedTrackedApp(h);
    h.bundles->putProgram("/Applications/Tracked.app/Contents/MacOS/tracked", 5000,
                          "tracked-digest", /*rootOwned=*/true);
    h.processes->add(copyPid, "/home/a/mcopy", 300);
    h.processes->setRunningFile(copyPid, {1, 900, 5000, 1, 1001}, "tracked-digest");
    h.processes->setUser(copyPid, 1001);
    h.processes->add(systemPid, "/usr/bin/sleep", 310);
    // The same digest as the copy, so equal content alone must not make a process the app.
    h.processes->setRunningFile(systemPid, {1, 901, 5000, 1, 0}, "tracked-digest");
    h.processes->setUser(systemPid, 1002);
    h.backend->standingPost = std::string("{}");
    const auto backend = std::make_shared<AppSessionBackend>(h.backend);
    if (c.budget) {
      backend->standingOpen =
          AppSessionBackend::session("sess-1", h.clocks->wallSeconds() + *c.budget);
    }
    const auto engine = testing::buildWithAppSessions(h, backend);

    engine->autoTrackTick();
    h.executor.runUntilIdle();
    // One OPEN, carrying the app's bundle id and not the copy's name.
    ASSERT_EQ(backend->opens.size(), 1u) << c.what;
    EXPECT_EQ(backend->opens[0].app, tracked);
    EXPECT_TRUE(h.hasLine("auto-track: com.example.tracked running via pid 30 exe mcopy"))
        << c.what;
    // With a budget the copy runs on until the 10 s are over. Without one the refused OPEN has
    // already led to the kill by now.
    if (c.budget) {
      EXPECT_TRUE(h.processes->signalsSent().empty());
      h.executor.advance(*c.budget);
    }
    // The exact list shows that pid 31, the system's program, was left alone.
    EXPECT_EQ(h.processes->signalsSent(), (Signals{{copyPid, SIGKILL}})) << c.what;
  }
}

TEST_F(BlockingEngineAutoTrackTest, LaunchOpensOneSessionAndTheAppLivesThroughTransientFailures) {
  const double until = h.clocks->wallSeconds() + 600;
  // Two timeouts and then a session at generation 7, so the third attempt is the one that
  // succeeds.
  backend->queuedOpens.push_back(BackendError{SyncError::timeout()});
  backend->queuedOpens.push_back(BackendError{SyncError::timeout()});
  backend->queuedOpens.push_back(AppSessionBackend::session("sess-1", until, 7));

  step();
  EXPECT_TRUE(h.hasLine("auto-track: com.example.tracked running via pid 20 exe tracked"));
  EXPECT_TRUE(h.hasLine("auto-track OPEN transient (" + describe(SyncError::timeout()) +
                        ") for com.example.tracked — retry 1/3 in 1.0s (same open_request_id)"));
  // While the OPEN waits for its retry, steps neither open again nor kill.
  h.executor.advance(0.5);
  step();
  EXPECT_EQ(backend->opens.size(), 1u);
  // The clock now stands at 1.5 s: the retry due after 1 s has run and failed, and the next is due
  // 2 s after it.
  h.executor.advance(1);
  EXPECT_TRUE(h.hasLine("retry 2/3 in 2.0s (same open_request_id)"));
  h.executor.advance(2);
  // With the session recorded, a further step must not send a fourth OPEN.
  step();

  ASSERT_EQ(backend->opens.size(), 3u);
  const auto &first = backend->opens.front();
  EXPECT_EQ(first.app, tracked);
  // The OPEN asks for no length of its own; the budget comes from the backend's answer.
  EXPECT_EQ(first.durationSeconds, 0);
  EXPECT_EQ(first.token, "token-A");
  // The length of a UUID in its usual text form, hyphens included.
  EXPECT_EQ(first.openRequestId.size(), 36u);
  for (const auto &open : backend->opens) {
    // The same id on all three lets the backend see the repeats as one OPEN.
    EXPECT_EQ(open.openRequestId, first.openRequestId);
  }
  ASSERT_EQ(engine->currentState.autoTrackSessions.size(), 1u);
  const auto &session = engine->currentState.autoTrackSessions[0];
  EXPECT_EQ(session.sessionId, "sess-1");
  EXPECT_EQ(session.budgetEnd, until);
  EXPECT_EQ(session.openToken, 7);
  EXPECT_FALSE(session.reblockEpoch);
  // The app's was the only id stored, so the whole map is gone and not merely empty.
  EXPECT_FALSE(engine->currentState.autoTrackOpenRequestIds);
  // The session must be on disk as well, or a restart would lose it.
  EXPECT_EQ(h.stateOnDisk()->autoTrackSessions, engine->currentState.autoTrackSessions);
  EXPECT_TRUE(h.hasLine("auto-track OPEN ok: com.example.tracked session=sess-1 budgetEnd=" +
                        timefmt::formatLogInstant(until)));
  EXPECT_TRUE(h.processes->signalsSent().empty());
  EXPECT_TRUE(closes().empty());
}

TEST_F(BlockingEngineAutoTrackTest, BudgetEndClosesWithItsReshieldTimeKillsAndLetsTheTombstoneGo) {
  const double until = h.clocks->wallSeconds() + 10;
  backend->standingOpen = AppSessionBackend::session("sess-1", until);
  step();
  ASSERT_EQ(engine->currentState.autoTrackSessions.size(), 1u);
  // Recording a session with a budget end in the future sets the timer.
  ASSERT_TRUE(engine->autoTrackTimer);

  // The one-shot timer fires at the budget end, not at the next 2 s tick.
  h.executor.advance(10);
  ASSERT_EQ(closes().size(), 1u);
  // The reshield time is the budget's end itself, so the session is charged for its 10 s and no
  // more.
  EXPECT_EQ(closes()[0].body, (json::Json{{"session_id", "sess-1"},
                                          {"reshield_at_epoch", until},
                                          {"reason", "device_confirmed"}}));
  EXPECT_EQ(closes()[0].token, "token-A");
  // The kill comes in the same pass as the CLOSE and does not wait for a further step.
  EXPECT_EQ(h.processes->signalsSent(), killedOnce);
  EXPECT_TRUE(h.hasLine("auto-track CLOSE ok: session=sess-1 reshieldAt=" +
                        timefmt::formatLogInstant(until)));
  EXPECT_TRUE(h.hasLine("auto-track: session=sess-1 closed; keeping the kill obligation for "
                        "com.example.tracked until it is observed gone"));

  // The app is seen still running: killed again while the obligation lasts,
  // never opened again; the record goes after more than 6 s.
  h.executor.advance(6);
  step();
  EXPECT_EQ(h.processes->signalsSent().size(), 2u);
  EXPECT_EQ(engine->currentState.autoTrackSessions.size(), 1u);
  // At 6.5 s the lifetime is exceeded. The same step drops the record and, seeing the app running
  // and tracked, opens a new session.
  h.executor.advance(0.5);
  step();
  EXPECT_TRUE(h.hasLine("auto-track: kill obligation expired for [\"sess-1\"] after 6.0s → "
                        "normal evaluation resumes"));
  EXPECT_EQ(backend->opens.size(), 2u); // the expired record frees the app to open anew
  // The new session's budget end is already past, but ending it would take another step, so only
  // the first CLOSE has been sent.
  EXPECT_EQ(closes().size(), 1u);
}

// However long reading the process table takes, a budget ends on time: its
// session closes on the last picture of what runs, without waiting for the
// picture being taken.
TEST_F(BlockingEngineAutoTrackTest, ABudgetEndsOnTimeWhileThePictureOfWhatRunsIsStillBeingTaken) {
  const double until = h.clocks->wallSeconds() + 10;
  backend->standingOpen = AppSessionBackend::session("sess-1", until);
  // This step also leaves behind the picture in which the app runs, the one the later decision
  // falls back on.
  step();
  ASSERT_EQ(engine->currentState.autoTrackSessions.size(), 1u);
  // An enumeration that never comes back.
  engine->autoTrackEnumerationPending = true;
  // The budget timer fires and its tick finds the enumeration pending and the session over its
  // end.
  h.executor.advance(10);
  ASSERT_EQ(closes().size(), 1u);
  EXPECT_EQ(closes()[0].body, (json::Json{{"session_id", "sess-1"},
                                          {"reshield_at_epoch", until},
                                          {"reason", "device_confirmed"}}));
  ASSERT_EQ(engine->currentState.autoTrackSessions.size(), 1u);
  EXPECT_TRUE(engine->currentState.autoTrackSessions[0].reblockEpoch);
  // The app was running in the last picture: its kill is dispatched too.
  EXPECT_EQ(h.processes->signalsSent(), killedOnce);
}

TEST_F(BlockingEngineAutoTrackTest, ATokenChangedBeforeTheRetryAbandonsItWithoutAKill) {
  backend->queuedOpens.push_back(BackendError{SyncError::timeout()});
  step();
  // The marker is still set while the retry waits for its second.
  ASSERT_TRUE(engine->autoTrackOpeningInFlight.contains(tracked));
  // Written straight into the state, so the identity generation does not move and only the
  // comparison of tokens can notice the change.
  engine->currentState.authToken = "token-B";
  h.executor.advance(1);
  EXPECT_TRUE(h.hasLine("auto-track OPEN retry abandoned (identity/token/device changed) for "
                        "com.example.tracked"));
  // The marker must go with the abandoned retry, or the app could never be opened again.
  EXPECT_FALSE(engine->autoTrackOpeningInFlight.contains(tracked));
  EXPECT_EQ(backend->opens.size(), 1u);
  EXPECT_TRUE(h.processes->signalsSent().empty());
}

// Each case ends in one kill and one rejection entry, whether the first answer was final or the
// retries ran out.
TEST_F(BlockingEngineAutoTrackTest, FinalOpenFailuresKillTheAppAndRecordTheRejection) {
  // The answers are given in order, one per attempt; tokenInvalid also tells whether the identity
  // generation moves on.
  struct Case {
    std::string name;
    std::vector<BackendResult<AutoTrackOpenResult>> answers;
    std::size_t attempts;
    AppRejectionReason reason;
    bool tokenInvalid;
  };
  const BackendError timeout{SyncError::timeout()};
  // A lost connection is retried just as a timeout is, so the case of four failures mixes the two.
  const BackendError dropped{platform::HttpError{platform::HttpError::Kind::connectionLost, "x"}};
  const Case cases[] = {
      {"refused for the daily cap",
       {BackendError{SyncError::openRefused({std::string("daily_cap"), true})}},
       1,
       AppRejectionReason::dailyCap,
       false},
      {"server error", {httpStatus(500)}, 1, AppRejectionReason::authorizationUnconfirmed, false},
      {"four transient failures",
       {timeout, dropped, timeout, timeout},
       4,
       AppRejectionReason::authorizationUnconfirmed,
       false},
      {"token refused", {httpStatus(401)}, 1, AppRejectionReason::authorizationUnconfirmed, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A harness of its own for each case, so that signals, rejections and request ids do not carry
    // over.
    EngineHarness local;
    seedTrackedApp(local);
    local.processes->add(trackedPid, "/Applications/Tracked.app/Contents/MacOS/tracked", 200);
    // The person's: the kill is told to uid 1000.
    local.processes->setUser(trackedPid, 1000);
    auto opens = std::make_shared<AppSessionBackend>(local.backend);
    for (const auto &answer : c.answers) {
      opens->queuedOpens.push_back(answer);
    }
    auto e = testing::buildWithAppSessions(local, opens);
    const auto generation = e->identityGeneration;
    e->autoTrackTick();
    // Long enough for all retries: the four attempts fall at 0, 1, 3 and 6 s.
    local.executor.advance(10);

    EXPECT_EQ(opens->opens.size(), c.attempts);
    EXPECT_EQ(local.processes->signalsSent(), killedOnce);
    EXPECT_TRUE(local.hasLine("AppKillEnforcer[autoTrack]: killing com.example.tracked"));
    const auto &entries = e->appRejectionBuffer.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].app, tracked);
    EXPECT_EQ(entries[0].kind, AppRejectionKind::rejectedOpen);
    EXPECT_EQ(entries[0].reason, c.reason);
    EXPECT_EQ(entries[0].owner, 1000u);
    EXPECT_EQ(e->authTokenInvalid, c.tokenInvalid);
    // The refused token moves the identity on by one, which makes answers still under way stale;
    // other failures leave it alone.
    EXPECT_EQ(e->identityGeneration, generation + (c.tokenInvalid ? 1 : 0));
    // The request id outlives the failure.
    ASSERT_TRUE(e->currentState.autoTrackOpenRequestIds);
    // The id kept is the one that was sent, so the next OPEN repeats it.
    EXPECT_EQ(e->currentState.autoTrackOpenRequestIds->at(tracked), opens->opens[0].openRequestId);
    EXPECT_TRUE(e->currentState.autoTrackSessions.empty());
  }
}

TEST_F(BlockingEngineAutoTrackTest, RefusedTokenStopsOpensUntilAnAcceptedPollClearsIt) {
  // A 403 is treated like a 401 for an OPEN.
  backend->queuedOpens.push_back(httpStatus(403));
  step();
  ASSERT_TRUE(engine->authTokenInvalid);
  EXPECT_TRUE(h.hasLine(
      "auto-track OPEN settled-auth failure for com.example.tracked: " + describe(httpStatus(403)) +
      " → token marked invalid (no OPEN until a new token or an accepted "
      "sync) + fail-closed kill"));
  EXPECT_FALSE(h.hasLine("cleared device token"));
  // The token is only marked, not removed, so a later poll can clear the mark.
  EXPECT_EQ(engine->currentState.authToken, "token-A");

  // An OPEN would succeed from here on, so the count staying at 1 shows that none was sent.
  backend->standingOpen = AppSessionBackend::session("sess-1", std::nullopt);
  h.executor.advance(2);
  step();
  EXPECT_EQ(backend->opens.size(), 1u);

  auto frame = testing::makeFrame(false, {});
  // Keeps the app tracked once the frame is applied.
  frame.autoTrackApps = {tracked};
  // A pushed frame is no proof that the token works.
  engine->updateState(frame, BlockingEngine::StateSource::sseEmbedded, false, std::nullopt);
  EXPECT_TRUE(engine->authTokenInvalid);
  // The same frame from a poll was fetched with the token, so accepting it clears the mark.
  engine->updateState(frame, BlockingEngine::StateSource::deviceSync, false, std::nullopt);
  EXPECT_FALSE(engine->authTokenInvalid);
  h.executor.advance(2);
  step();
  EXPECT_EQ(backend->opens.size(), 2u);
  // A session without a budget end is logged as "none" and sets no timer.
  EXPECT_TRUE(h.hasLine("auto-track OPEN ok: com.example.tracked session=sess-1 budgetEnd=none"));
}

TEST_F(BlockingEngineAutoTrackTest, TheSameOpenRequestIdIsSentAgainAfterARestart) {
  step(); // 500: killed, id kept on disk
  ASSERT_EQ(backend->opens.size(), 1u);
  const std::string id = backend->opens[0].openRequestId;
  // Already on disk before the restart, which is what lets the new engine repeat it.
  ASSERT_EQ(h.stateOnDisk()->autoTrackOpenRequestIds->at(tracked), id);

  engine.reset();
  // The second engine is built from the state the first one stored; nothing is seeded again.
  engine = testing::buildWithAppSessions(h, backend);
  // The backend recognises the id and answers that its session is already over.
  AutoTrackOpenResult ended = AppSessionBackend::session("sess-old", std::nullopt);
  ended.ended = true;
  backend->queuedOpens.push_back(ended);
  backend->standingOpen = AppSessionBackend::session("sess-2", std::nullopt);
  step();
  ASSERT_EQ(backend->opens.size(), 2u);
  EXPECT_EQ(backend->opens[1].openRequestId, id);
  EXPECT_TRUE(h.hasLine("auto-track OPEN learned ended for com.example.tracked session=sess-old "
                        "— not recording; fresh open next tick"));
  // An ended session must not be recorded, since its use would be charged to nothing.
  EXPECT_TRUE(engine->currentState.autoTrackSessions.empty());

  // "ended" was a definite answer: the next OPEN carries a fresh id.
  step();
  ASSERT_EQ(backend->opens.size(), 3u);
  // Had the old id been sent again, the backend would have named the ended session once more.
  EXPECT_NE(backend->opens[2].openRequestId, id);
  EXPECT_EQ(engine->currentState.autoTrackSessions.size(), 1u);
}

// The recorded session has the baseline 10, and each case shows what one frame does to it.
TEST_F(BlockingEngineAutoTrackTest, AFrameThatDropsARecordedSessionClosesIt) {
  struct Case {
    std::optional<std::int64_t> stateGen;
    std::vector<BlockingStateData::ActiveSession> rows;
    std::string ended; // empty: the session stays open
    bool forcesSync;
  };
  BlockingStateData::ActiveSession reblock;
  reblock.id = "sess-1";
  reblock.deviceId = "device-A";
  reblock.reblockRequested = true;
  // Generation 12 ends the session and 10 only forces a sync, while 9 or no generation changes
  // nothing. In the last case the row is listed and its request to re-block ends the session by
  // itself.
  const Case cases[] = {
      {12, {}, "sess-1 (absent at state_gen 12 > 10)", false},
      {10, {}, "", true},
      {9, {}, "", false},
      {std::nullopt, {}, "", false},
      {11, {reblock}, "sess-1 (reblock_requested)", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ended + " " + std::to_string(c.stateGen.value_or(-1)));
    h.lines.clear();
    h.backend->posts.clear();
    // The cases share one engine, so the process an earlier case may have killed is put back and
    // the marks that would hold back a CLOSE or a sync are cleared.
    h.processes->add(trackedPid, "/Applications/Tracked.app/Contents/MacOS/tracked", 200);
    engine->autoTrackClosingInFlight.clear();
    engine->appInvariantForcedFor.clear();
    engine->isSyncing = true; // a forced sync waits as pending
    engine->forceResyncPending = false;
    engine->currentState.autoTrackSessions = {record("sess-1", 10)};
    BlockingStateData frame;
    frame.stateGen = c.stateGen;
    frame.activeSessions = c.rows;
    // No dispatch time is needed, because a session with a baseline is judged by generation alone.
    engine->reconcileAppSessionMembership(frame, std::nullopt);
    h.executor.runUntilIdle();

    const auto &session = engine->currentState.autoTrackSessions;
    if (c.ended.empty()) {
      ASSERT_EQ(session.size(), 1u);
      // An omission that is no end leaves the session open and charging.
      EXPECT_FALSE(session[0].reblockEpoch);
      EXPECT_TRUE(closes().empty());
    } else {
      EXPECT_TRUE(h.hasLine("auto-track membership reconcile: server ended [\"" + c.ended +
                            "\"] → re-block (close + kill if running)"));
      ASSERT_EQ(closes().size(), 1u);
      EXPECT_EQ(closes()[0].body["session_id"], "sess-1");
      // The session ended when the frame was handled, and the clock has not moved since.
      EXPECT_EQ(closes()[0].body["reshield_at_epoch"], h.clocks->wallSeconds());
    }
    EXPECT_EQ(h.hasLine("auto-track membership INVARIANT FAILURE (equal-token omission) for "
                        "[\"sess-1\"] — forcing ONE re-sync (sessions kept charging)"),
              c.forcesSync);
    EXPECT_EQ(engine->forceResyncPending, c.forcesSync);
  }

  // The same omission again forces nothing more.
  engine->forceResyncPending = false;
  engine->currentState.autoTrackSessions = {record("sess-1", 10)};
  BlockingStateData frame;
  frame.stateGen = 10;
  // A list that is present but empty; without a list the frame would be ignored.
  frame.activeSessions.emplace();
  engine->reconcileAppSessionMembership(frame, std::nullopt);
  h.executor.runUntilIdle();
  // The last case left no omission on record, so this one counts as new and forces a sync.
  ASSERT_TRUE(engine->forceResyncPending);
  engine->forceResyncPending = false;
  engine->reconcileAppSessionMembership(frame, std::nullopt);
  h.executor.runUntilIdle();
  // The entry for generation 10 is found this time, so the same frame cannot lead to sync after
  // sync.
  EXPECT_FALSE(engine->forceResyncPending);
}

// Without a baseline the time of the request decides. A GET sent a second before the session was
// recorded may not know it, while one sent a second after it must.
TEST_F(BlockingEngineAutoTrackTest, SessionWithoutBaselineClosesOnlyForAPollSentAfterIt) {
  for (const auto &[dispatchedAfter, closes] : {std::pair{false, false}, std::pair{true, true}}) {
    engine->currentState.autoTrackSessions = {record("sess-1", std::nullopt)};
    const double recordedAt = h.clocks->continuousSeconds();
    engine->appSessionRecordedAtMono["sess-1"] = recordedAt;
    BlockingStateData frame;
    frame.activeSessions.emplace();
    engine->reconcileAppSessionMembership(frame, recordedAt + (dispatchedAfter ? 1 : -1));
    // The mark is set by the call itself, so the executor need not run.
    EXPECT_EQ(engine->currentState.autoTrackSessions[0].reblockEpoch.has_value(), closes);
  }
  EXPECT_TRUE(h.hasLine("(no baseline; absent from a GET dispatched after it was recorded)"));
}

// One row is this device's app session, one belongs to another device and one is a web session;
// only the first may be adopted.
TEST_F(BlockingEngineAutoTrackTest, AnOrphanedBackendSessionOfThisDeviceIsAdoptedAndClosed) {
  BlockingStateData::ActiveSession orphan;
  orphan.id = "srv-9";
  orphan.deviceId = "device-A";
  orphan.trackedRef = tracked;
  orphan.autoTrackUntilEpoch = h.clocks->wallSeconds() + 100;
  BlockingStateData::ActiveSession otherDevice = orphan;
  otherDevice.id = "srv-10";
  otherDevice.deviceId = "device-B";
  BlockingStateData::ActiveSession web = orphan;
  web.id = "srv-11";
  web.isWeb = true;
  BlockingStateData frame;
  frame.enforcementGen = 7;
  frame.activeSessions = {orphan, otherDevice, web};
  // A request id left by an OPEN whose answer never came; adopting the session must drop it.
  engine->currentState.autoTrackOpenRequestIds = std::map<std::string, std::string>{{tracked, "R"}};

  // Not while an OPEN of the app is in flight.
  engine->autoTrackOpeningInFlight[tracked] = 99;
  engine->reconcileOrphanedAppSessions(frame);
  EXPECT_TRUE(engine->currentState.autoTrackSessions.empty());
  engine->autoTrackOpeningInFlight.clear();

  // Not from a frame older than one already accepted.
  frame.enforcementGen = 5;
  engine->reconcileOrphanedAppSessions(frame);
  EXPECT_TRUE(
      h.hasLine("auto-track reconcile skipped: stale config frame (enforcement_gen 5 < 7)"));
  EXPECT_TRUE(engine->currentState.autoTrackSessions.empty());

  frame.enforcementGen = 8;
  engine->reconcileOrphanedAppSessions(frame);
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.hasLine("auto-track reconcile: adopting orphan session=srv-9 "
                        "app=com.example.tracked as CLOSED (reshield=now)"));
  // The other device's session is neither adopted nor named in the log.
  EXPECT_FALSE(h.hasLine("srv-10"));
  EXPECT_FALSE(engine->currentState.autoTrackOpenRequestIds);
  ASSERT_EQ(closes().size(), 1u);
  EXPECT_EQ(closes()[0].body["session_id"], "srv-9");
  // Closed as of now, not at the budget end 100 s ahead.
  EXPECT_EQ(closes()[0].body["reshield_at_epoch"], h.clocks->wallSeconds());
  EXPECT_EQ(h.processes->signalsSent(), killedOnce);
  // The adopted record already stands for the app, so the step closes and kills without sending an
  // OPEN.
  EXPECT_TRUE(backend->opens.empty());
}

TEST_F(BlockingEngineAutoTrackTest, FailingClosesBackOffKeepTheirReshieldTimeAndSettleOn404) {
  engine->currentState.autoTrackSessions = {record("sess-1", 10)};
  // The session ended 5 s before the first attempt, so a CLOSE that sent its own time instead of
  // the recorded one would be noticed.
  engine->currentState.autoTrackSessions[0].reblockEpoch = h.clocks->wallSeconds() - 5;
  const double reshield = *engine->currentState.autoTrackSessions[0].reblockEpoch;
  h.backend->standingPost = httpStatus(500);
  // With the app gone, settling the CLOSE drops the record and leaves no tombstone.
  h.processes->remove(trackedPid);

  // A tick every 2 s for a minute: CLOSEs at 0, 2, 6, 14 and 30 s, the next at 62 s.
  for (int tick = 0; tick <= 30; ++tick) {
    step();
    h.executor.advance(2);
  }
  // The waits double from 2 s: 2, 4, 8 and 16 s lie between the five attempts, and the next wait
  // of 32 s reaches beyond the last tick at 60 s.
  ASSERT_EQ(closes().size(), 5u);
  for (const auto &close : closes()) {
    // The time must stay the same however late the CLOSE gets through, or the session would be
    // charged for the delay.
    EXPECT_EQ(close.body["reshield_at_epoch"], reshield);
  }
  EXPECT_EQ(
      h.countLines("auto-track CLOSE keep+retry (" + describe(httpStatus(500)) + ") for sess-1"),
      5u);

  h.backend->standingPost = httpStatus(404);
  // The clock moves from 62 to 64 s, past the end of the last wait, so this step may send the
  // CLOSE again.
  h.executor.advance(2);
  step();
  EXPECT_TRUE(h.hasLine("auto-track CLOSE settled (non-retryable " + describe(httpStatus(404)) +
                        ") for sess-1 — dropping session"));
  EXPECT_TRUE(engine->currentState.autoTrackSessions.empty());
  // A settled session must leave no backoff entry behind.
  EXPECT_TRUE(engine->autoTrackCloseBackoff.empty());
}

// The session is open and its app is gone, which is reason enough for a CLOSE. The marked token
// does not hold back the second attempt, and the standing answer lets that one succeed.
TEST_F(BlockingEngineAutoTrackTest, ACloseAnswered401MarksTheTokenAndIsRetried) {
  engine->currentState.autoTrackSessions = {record("sess-1", 10)};
  h.backend->queuedPosts.push_back(httpStatus(401));
  h.processes->remove(trackedPid);
  step();
  EXPECT_TRUE(engine->authTokenInvalid);
  // The first failure makes the next attempt wait 2 s.
  h.executor.advance(2);
  step();
  ASSERT_EQ(closes().size(), 2u);
  EXPECT_TRUE(engine->currentState.autoTrackSessions.empty()); // the app was gone: no tombstone
}

// While a removal handover is pending, it settles some sessions itself, and a CLOSE sent beside it
// would settle them twice.
TEST_F(BlockingEngineAutoTrackTest, APendingRemovalHandoverHoldsTheClosesItSettles) {
  struct Case {
    std::string name;
    RemovalHandoverObligation obligation;
    bool adopted;
    bool held;
  };
  const double openedAt = 1'767'000'000;
  // An obligation holds the sessions it lists and those opened no later than its commit: equal
  // times are held, and a commit one second earlier is not enough. Adopted sessions have no
  // openedAt from their real start, so any obligation holds them.
  const Case cases[] = {
      {"listed", {0, {"sess-1"}}, false, true},
      {"opened before the commit", {openedAt, {"other"}}, false, true},
      {"opened after the commit", {openedAt - 1, {"other"}}, false, false},
      {"adopted, any obligation", {0, {}}, true, true},
  };
  h.processes->remove(trackedPid);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    h.backend->posts.clear();
    // The log remembers which sessions it has named, and all cases use the same id.
    engine->handoverHeldLogged.clear();
    engine->setRemovalHandoverObligations({c.obligation});
    auto closing = record("sess-1", 10);
    closing.reblockEpoch = h.clocks->wallSeconds();
    closing.adoptedOrphan = c.adopted ? std::optional(true) : std::nullopt;
    engine->currentState.autoTrackSessions = {closing};
    step();
    // The second step shows that a held CLOSE stays held but is logged only once.
    step();
    EXPECT_EQ(closes().empty(), c.held);
    EXPECT_EQ(h.countLines("removal handover: app CLOSE of session=sess-1 held; the handover ack "
                           "settles it at the commit time"),
              c.held ? 1u : 0u);
    h.lines.clear();
  }
  // Without obligations nothing is held.
  engine->setRemovalHandoverObligations({});
  auto adopted = record("sess-2", std::nullopt);
  adopted.reblockEpoch = h.clocks->wallSeconds();
  adopted.adoptedOrphan = true;
  engine->currentState.autoTrackSessions = {adopted};
  step();
  // Adoption by itself does not hold a CLOSE back.
  EXPECT_EQ(closes().size(), 1u);
}

// The executor is not run between the first two ticks, so the enumeration is still outstanding and
// the second tick must queue nothing.
TEST_F(BlockingEngineAutoTrackTest, ATickWaitsForThePendingEnumeration) {
  engine->autoTrackTick();
  const auto pending = h.executor.pendingCount();
  engine->autoTrackTick();
  EXPECT_EQ(h.executor.pendingCount(), pending);
  // Delivering the picture clears the pending flag, after which a tick may enumerate again.
  h.executor.runUntilIdle();
  engine->autoTrackTick();
  EXPECT_GT(h.executor.pendingCount(), 0u);
}

TEST_F(BlockingEngineAutoTrackTest, NothingTrackedCancelsTheTimerAndEnumeratesNothing) {
  backend->standingOpen = AppSessionBackend::session("sess-1", h.clocks->wallSeconds() + 60);
  step();
  ASSERT_TRUE(engine->autoTrackTimer);
  // Both lists must be empty: a session still recorded would need its CLOSE even if its app were
  // no longer tracked.
  engine->currentState.autoTrackApps.clear();
  engine->currentState.autoTrackSessions.clear();
  engine->autoTrackTick();
  EXPECT_FALSE(engine->autoTrackTimer);
  EXPECT_TRUE(engine->autoTrackLastChains.empty());
  // The tick returns before it asks for the process table.
  EXPECT_FALSE(engine->autoTrackEnumerationPending);
}

TEST_F(BlockingEngineAutoTrackTest, DepletionClosesAndKillsWithFeedbackOutsideTheSituationLane) {
  // No budget end means no timer, so the lack of energy alone ends this session.
  backend->standingOpen = AppSessionBackend::session("sess-1", std::nullopt);
  step();
  ASSERT_EQ(engine->currentState.autoTrackSessions.size(), 1u);
  // The session was open before this, which the feedback requires: it is for apps whose use was
  // cut short.
  engine->currentState.energy = 0;
  h.executor.advance(2);
  step();
  EXPECT_EQ(h.processes->signalsSent(), killedOnce);
  ASSERT_EQ(engine->depletionFeedback.entries().size(), 1u);
  EXPECT_EQ(engine->depletionFeedback.entries()[0].targets[0].target, tracked);
  // The entry names the closing session, which ties the feedback to its CLOSE.
  EXPECT_EQ(engine->depletionFeedback.entries()[0].closingSessionIds,
            std::vector<std::string>{"sess-1"});
  ASSERT_EQ(closes().size(), 1u);
}

} // namespace
} // namespace qm
