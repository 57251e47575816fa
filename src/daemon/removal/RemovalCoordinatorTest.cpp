/*
 * Drives a RemovalCoordinator through a removal with fakes and a clock moved by hand. Typically a
 * test plants files and sets fixture fields, calls start() or a single coordinator method, lets
 * the executor run, then reads the marker back from disk and looks at the logs, reports and fake
 * records. The marker file carries the progress from step to step: acknowledgements and
 * checkpoints are written to it, and its phase decides whether the finisher may start. The last
 * two tests need no coordinator and exercise the status computation and the never-commit list
 * directly.
 */
#include "daemon/removal/RemovalCoordinator.h"

#include "base/dispatch/ManualExecutor.h"
#include "daemon/dns/FilterStateWriter.h"
#include "daemon/removal/RemovalCoordinatorTestFakes.h"
#include "daemon/removal/RemovalCoordinatorTestFixture.h"
#include "daemon/removal/RemovalManifest.h"
#include "daemon/removal/RemovalNeverCommit.h"
#include "daemon/removal/RemovalTestDir.h"
#include "platform/fakes/FakeCommandRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <utime.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::FakeRemovalBackend;
using testing::FakeRemovalEngine;
using testing::FakeRemovalSpawner;
using testing::kStart;
using testing::RemovalCoordinatorTest;

// Marker and lock paths are the state directory's path plus a suffix, which makes them siblings of
// that folder: deleting the folder leaves both in place. The two modes differ in the folder name,
// so a dev marker is not found by a prod daemon.
TEST_F(RemovalCoordinatorTest, EachModeHasItsOwnPathsBesideTheStateDirectory) {
  const auto dev = RemovalCoordinator::Env::forMode(DaemonMode::dev);
  EXPECT_EQ(dev.stateDir, "/Library/Application Support/Quillmarch.dev");
  EXPECT_EQ(dev.markerPath, "/Library/Application Support/Quillmarch.dev.removing");
  EXPECT_EQ(dev.lockPath, "/Library/Application Support/Quillmarch.dev.removal.lock");
  const auto prod = RemovalCoordinator::Env::forMode(DaemonMode::prod);
  EXPECT_EQ(prod.markerPath, "/Library/Application Support/Quillmarch.removing");
  EXPECT_EQ(prod.lockPath, "/Library/Application Support/Quillmarch.removal.lock");
}

// The marker is planted before start(), so the coordinator resumes a removal committed at kStart
// instead of committing one itself.
TEST_F(RemovalCoordinatorTest, TheFirstTickRunsAtStartAndCarriesTheMarkerToTheFinisher) {
  plantMarker();
  coordinator()->start();
  executor.runUntilIdle();

  // No time has passed: the advance ran up to the lenient-serve window.
  auto doc = markerOnDisk();
  // These checkpoints need no waiting, so a single drain of the executor at an unmoved clock must
  // reach them.
  for (const char *checkpoint : {"flagSet", "emptyWritten", "teardownStarted", "teardownVerified",
                                 "quarantineSettled", "teardownPositivelyVerified"}) {
    EXPECT_TRUE(doc.checkpoint(checkpoint)) << checkpoint;
  }
  // This checkpoint depends on time: the window runs to kStart + 10, and the clock still stands at
  // kStart.
  EXPECT_FALSE(doc.checkpoint("lenientServed"));
  EXPECT_EQ(engine->inertEntries, 1);
  EXPECT_EQ(engine->teardowns, 1);
  EXPECT_TRUE(fs::is_regular_file(stateDir + "/removal-requested"));
  EXPECT_TRUE(FilterStateWriter::isEmptyTerminal(stateDir + "/filter_state.json"));
  EXPECT_FALSE(publisher->heartbeat()) << "retired for good";
  // One acknowledgement per action id, 41 and 42. The size is asserted, not just expected, before
  // the entries are examined.
  ASSERT_EQ(backend->acks.size(), 2u);
  for (const auto &ack : backend->acks) {
    // The commit time comes from the marker, not from the moment of sending.
    EXPECT_EQ(ack.commitAt, kStart);
    EXPECT_EQ(ack.sessionIds, engine->sessionIds);
    EXPECT_EQ(ack.token, "token-1");
  }
  EXPECT_EQ(doc.ackedIds(), (std::set<std::int64_t>{41, 42}));
  // The fake's field starts out empty, so a value of false proves that the coordinator reported
  // the credential as working; an untouched field would fail here.
  EXPECT_EQ(engine->authInvalid, false);
  const auto status = coordinator()->published();
  EXPECT_EQ(status.state, RemovalAppStatus::State::finishing);
  // Commit time plus the 10 second lenient window.
  EXPECT_EQ(status.finishingBy, kStart + 10);
  EXPECT_TRUE(status.blockingOff);
  EXPECT_TRUE(spawner->plans.empty());

  // The finisher starts once the lenient window closes, and only once while
  // it runs.
  executor.advance(10);
  // Ten seconds later the window has closed and the phase moves on to removing, which is what lets
  // the finisher start.
  ASSERT_EQ(spawner->plans.size(), 1u);
  EXPECT_EQ(spawner->plans[0].argv,
            (std::vector<std::string>{RemovalManifest{DaemonMode::dev}.programPath(),
                                      "--finish-removal"}));
  EXPECT_TRUE(markerOnDisk().phaseRemoving());
  EXPECT_EQ(countLogs(logs, "D6: lenient cap reached"), 1);
  // The fake spawner's exit is still empty, which means the finisher is running, so two more
  // minutes must not bring a second start.
  executor.advance(120);
  EXPECT_EQ(spawner->plans.size(), 1u);
  EXPECT_EQ(backend->acks.size(), 2u) << "nothing is acknowledged twice";
}

// The fence is the engine's last word on whether the credential the commit was read with still
// holds. A refusal must leave no marker behind, since a marker is what makes a removal go ahead.
TEST_F(RemovalCoordinatorTest, CommitCreatesTheMarkerOnlyWhenTheFenceHolds) {
  engine->pending = RemovalPendingState{42, "in_app", std::nullopt, std::nullopt};
  engine->path2 = RemovalPath2State{};
  engine->path2->lastKnownBundlePath = "/opt/Quillmarch";
  coordinator()->appliedInRequest = {42};
  engine->fenceAnswer = false;
  // The credential passed is the engine's current one, so the refusal here comes from fenceAnswer
  // alone.
  coordinator()->commit({42, 41}, *engine->credential, wall);
  EXPECT_FALSE(fs::exists(markerPath));
  EXPECT_EQ(countLogs(logs, "COMMIT dropped: the credential changed"), 1);

  engine->fenceAnswer = true;
  // The blocking-off notice depends on this reading: with the app absent, the user has to be told
  // by other means.
  presence = AppPresence::absent;
  coordinator()->commit({42, 41}, *engine->credential, wall);
  // The marker is read with no executor run in between, so commit() has to have written it by the
  // time it returns.
  const auto doc = markerOnDisk();
  // Passed in as {42, 41} and stored in ascending order.
  EXPECT_EQ(doc.actionIds(), (std::vector<std::int64_t>{41, 42}));
  EXPECT_EQ(doc.object["origin"], "in_app");
  EXPECT_EQ(doc.object["lastKnownBundlePath"], "/opt/Quillmarch");
  // Contrast with resuming from a planted marker, where the coordinator has to ask for the inert
  // state itself and the count becomes 1.
  EXPECT_EQ(engine->inertEntries, 0) << "the fence made it inert";
  EXPECT_EQ(countLogs(logs, "COMMIT: applied delete_daemon [41, 42]"), 1);
  // The app is gone and a console user is logged in: the blocking-off
  // notice is recorded, then sent, once.
  EXPECT_TRUE(doc.blockingOffNotified());
  ASSERT_EQ(commands->calls.size(), 1u);

  // A second commit finds the marker and never calls its fence.
  const int fences = engine->fences;
  coordinator()->commit({43}, *engine->credential, wall);
  EXPECT_EQ(engine->fences, fences);
  // Later ticks see the notice recorded in the marker and do not send it again.
  executor.advance(30);
  EXPECT_EQ(commands->calls.size(), 1u);
}

// A rowless commit has no action id, so there is nothing to acknowledge and the published status
// names no action. The teardown itself still runs within the call.
TEST_F(RemovalCoordinatorTest, ARowlessCommitSendsNoAcknowledgement) {
  coordinator()->commitWithoutRow(RemovalCoordinator::RowlessKind::accountDeleted, wall);
  const auto doc = markerOnDisk();
  EXPECT_EQ(doc.object["commitKind"], "accountDeleted");
  EXPECT_TRUE(doc.checkpoint("teardownVerified"));
  EXPECT_TRUE(backend->acks.empty());
  const auto status = coordinator()->published();
  EXPECT_EQ(status.state, RemovalAppStatus::State::none) << "published by the tick only";
  // The commit does not touch the published status; it changes once the queued work has run and
  // the status is published.
  executor.runUntilIdle();
  coordinator()->publishStatusNow();
  EXPECT_EQ(coordinator()->published().state, RemovalAppStatus::State::finishing);
  EXPECT_EQ(coordinator()->published().actionId, std::nullopt);
}

// Two separate questions are asked of the same path. Loading needs a valid marker of this mode in
// a protected file of acceptable size. Detection is stricter in the other direction: a regular
// file blocks it even when its content is refused, because it may stand for a removal in progress,
// while a folder or a link does not.
TEST_F(RemovalCoordinatorTest, OnlyARegularFileAtTheMarkerPathKeepsAppDetectionOff) {
  const struct {
    const char *name;
    std::function<void()> plant;
    bool loads;
    bool detectionMayRun;
  } cases[] = {
      {"nothing", [] {}, false, true},
      {"a folder", [&] { fs::create_directory(markerPath); }, false, true},
      {"a link to a marker",
       [&] {
         // The link's target is a marker that would load on its own, so the refusal is due to the
         // link and not to the content.
         plantMarker();
         fs::rename(markerPath, stateDir + "/elsewhere");
         fs::create_symlink(stateDir + "/elsewhere", markerPath);
       },
       false, true},
      {"the other flavour",
       [&] {
         // Written by hand because plantMarker() produces the dev flavour, which this dev
         // coordinator would accept.
         dir.write("Quillmarch.dev.removing", R"({"v":5,"flavour":"prod","phase":"committed"})");
       },
       false, false},
      {"too large", [&] { plantMarker(",\"pad\":\"" + std::string(262144, 'x') + "\""); }, false,
       false},
      {"a marker anyone could have written",
       [&] {
         plantMarker();
         // The content stays valid; just the answer of the protection check changes, which the
         // coordinator reads through the fixture.
         markerProtected = false;
       },
       false, false},
      {"a marker", [&] { plantMarker(); }, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left, be it file, folder or link; a link is removed
    // itself, not its target. One coordinator serves the whole table, so these answers have to
    // come from the disk each time.
    fs::remove_all(markerPath);
    markerProtected = true;
    c.plant();
    EXPECT_EQ(coordinator()->loadMarker().has_value(), c.loads);
    EXPECT_EQ(coordinator()->appDetectionMayRun(), c.detectionMayRun);
  }
}

// One acknowledgement pass over ids 41 and 42 per case; an empty script means success. A 409
// leaves 41 open but lets 42 go ahead, and a 410 counts as settled although it is reported. A
// time-out or a 401 ends the pass at 41, so 42 stays unacknowledged even though it would have
// succeeded.
TEST_F(RemovalCoordinatorTest, AcknowledgementAnswers) {
  using Answers = std::vector<BackendResult<RemovalAckResult>>;
  const struct {
    const char *name;
    Answers first;  // for 41
    Answers second; // for 42
    std::set<std::int64_t> acked;
    bool done;
    int reported;
    std::optional<bool> authInvalid;
  } cases[] = {
      {"both taken", {}, {}, {41, 42}, true, 0, false},
      {"409 and 200", {FakeRemovalBackend::status(409)}, {}, {42}, false, 1, false},
      {"410 settles", {FakeRemovalBackend::status(410)}, {}, {41, 42}, true, 1, false},
      {"a time-out stops the pass", {BackendError{SyncError::timeout()}}, {}, {}, false, 0, {}},
      {"401 stops the pass", {FakeRemovalBackend::status(401)}, {}, {}, false, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    backend = std::make_shared<FakeRemovalBackend>();
    engine = std::make_shared<FakeRemovalEngine>();
    // The coordinator holds the engine it was created with, so it must be made anew for the fresh
    // engine to be used.
    made.reset();
    reports.clear();
    backend->answers[41] = {c.first.begin(), c.first.end()};
    backend->answers[42] = {c.second.begin(), c.second.end()};
    plantMarker();
    auto doc = markerOnDisk();
    // The result tells whether acknowledging is finished, that is, whether no id is left to send.
    EXPECT_EQ(coordinator()->ack(doc, markerPath, wall, false), c.done);
    EXPECT_EQ(markerOnDisk().ackedIds(), c.acked);
    EXPECT_EQ(static_cast<int>(reports.size()), c.reported);
    // Empty means the engine was told nothing: a time-out says nothing about the credential, a 401
    // marks it invalid, and the other answers mark it valid.
    EXPECT_EQ(engine->authInvalid, c.authInvalid);
  }
}

// The time is passed to ack() directly, so the retry interval can be tested to the second without
// the executor. The same document goes through the three passes and carries the time of the last
// attempt.
TEST_F(RemovalCoordinatorTest, ARejectionIsRetriedEvery300SecondsAndReportedOnce) {
  plantMarker();
  backend->answers[41] = {FakeRemovalBackend::status(409), FakeRemovalBackend::status(409),
                          FakeRemovalBackend::status(409)};
  auto doc = markerOnDisk();
  EXPECT_FALSE(coordinator()->ack(doc, markerPath, wall, false));
  EXPECT_EQ(markerOnDisk().ackedIds(), std::set<std::int64_t>{42});
  EXPECT_FALSE(coordinator()->ack(doc, markerPath, wall + 299, false)) << "not due yet";
  // Still the two calls of the first pass, one for each id.
  EXPECT_EQ(backend->acks.size(), 2u);
  // Exactly 300 seconds after the rejection the id is due again.
  EXPECT_FALSE(coordinator()->ack(doc, markerPath, wall + 300, false));
  ASSERT_EQ(backend->acks.size(), 3u);
  EXPECT_EQ(backend->acks[2].id, 41) << "only the rejected id is sent again";
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "D5: teardown ack for 41 REJECTED with HTTP 409; retried at the slowest "
                        "cadence");
  // The start of the run stays at the first rejection through the retry at +300; moving it with
  // each attempt would keep the give-up limit out of reach.
  EXPECT_EQ(markerOnDisk().ackFailingSince(), wall) << "the run started at the first rejection";
}

// The limit is measured from the first unsettled answer and includes 72 itself: attempts at 0, 36
// and 72 hours give up, attempts at 0 and 71 do not. In the last case the attempt at -48 finds the
// run's start in the future and restarts it there, so at 23 hours the run is 71 hours old and goes
// on.
TEST_F(RemovalCoordinatorTest, UnsettledAnswersAreGivenUpAfter72Hours) {
  constexpr double hour = 3600;
  const struct {
    const char *name;
    int status;
    std::vector<double> attemptsAt; // hours after the start
    bool abandoned;
  } cases[] = {
      {"refusals over 80 hours", 401, {0, 40, 80}, true},
      {"rejections over 72 hours", 409, {0, 36, 72}, true},
      {"refusals over 71 hours", 404, {0, 71}, false},
      // The clock went back two days after the run began: the run starts
      // again rather than being given up early or never.
      {"a start in the future", 403, {0, -48, 23}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    made.reset();
    reports.clear();
    backend = std::make_shared<FakeRemovalBackend>();
    // One scripted failure per attempt; without them the fake would answer with success.
    for (std::size_t i = 0; i < c.attemptsAt.size(); ++i) {
      backend->answers[41].push_back(FakeRemovalBackend::status(c.status));
    }
    // A single id, so the number of calls equals the number of attempts.
    dir.write("Quillmarch.dev.removing",
              R"({"v":5,"flavour":"dev","phase":"committed","actionIds":[41],"commitAt":1,)"
              R"("checkpoints":{},"acks":{}})");
    auto doc = markerOnDisk();
    bool done = false;
    for (const double at : c.attemptsAt) {
      done = coordinator()->ack(doc, markerPath, wall + at * hour, false);
    }
    // Also covers the attempt made after the clock went back: a last attempt that lies in the
    // future must not hold up the next one.
    EXPECT_EQ(backend->acks.size(), c.attemptsAt.size()) << "every due time was honoured";
    // Giving up finishes the acknowledging although the id was not accepted, so the removal can go
    // on.
    EXPECT_EQ(done, c.abandoned);
    EXPECT_EQ(markerOnDisk().ackAbandoned(), c.abandoned);
    EXPECT_EQ(countLogs(reports, "D5: teardown ack ABANDONED after 72 h of "), c.abandoned ? 1 : 0);
  }
}

// Four handover files, one tick: a valid one is acknowledged and consumed, one of an older version
// has its ids recorded, an old empty one is set aside, and a recent empty one is left alone.
TEST_F(RemovalCoordinatorTest, HandoversAreAcknowledgedRecordedAndCleared) {
  dir.write("Quillmarch.dev/enrolled", "");
  const struct utimbuf monthAgo {
    static_cast<time_t>(kStart - 30 * 86400), static_cast<time_t>(kStart - 30 * 86400)
  };
  // File times are set by hand because the coordinator judges age by the fixture's clock, while a
  // newly written file carries the real time.
  ASSERT_EQ(::utime((stateDir + "/enrolled").c_str(), &monthAgo), 0);
  const std::string own = RemovalHandovers::enrollmentPath(stateDir, 7);
  dir.write("Quillmarch.dev/removal-handover.enrollment.7.json",
            RemovalMarkerDoc::newDocument(DaemonMode::dev, {7}, kStart - 50).serialised());
  const std::string oldVersion = stateDir + "/removal-handover.old.json";
  // Version 4 is not accepted as a handover, but its ids are still salvaged: 7 as a number, 8 from
  // a string, while "x" is dropped.
  dir.write("Quillmarch.dev/removal-handover.old.json",
            R"({"v":4,"flavour":"dev","actionIds":[7,"8","x"]})");
  const std::string staleEmpty = stateDir + "/removal-handover.stale.json";
  dir.write("Quillmarch.dev/removal-handover.stale.json", "");
  const struct utimbuf eightDaysAgo {
    static_cast<time_t>(kStart - 8 * 86400), static_cast<time_t>(kStart - 8 * 86400)
  };
  // Eight days is past the 7 day limit but well after the enrollment a month ago, so age is what
  // makes the file stale.
  ASSERT_EQ(::utime(staleEmpty.c_str(), &eightDaysAgo), 0);
  const std::string freshEmpty = stateDir + "/removal-handover.fresh.json";
  dir.write("Quillmarch.dev/removal-handover.fresh.json", "");

  coordinator()->start();
  executor.runUntilIdle();

  // Just the valid handover reaches the backend, with the commit time from its own document.
  ASSERT_EQ(backend->acks.size(), 1u);
  EXPECT_EQ(backend->acks[0].id, 7);
  EXPECT_EQ(backend->acks[0].commitAt, kStart - 50);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(countLogs(logs, "handover " + own + " consumed"), 1);
  // Recorded so that these ids do not lead to another commit.
  EXPECT_EQ(RemovalNeverCommit::load(stateDir), (std::set<std::int64_t>{7, 8}));
  EXPECT_FALSE(fs::exists(oldVersion));
  EXPECT_FALSE(fs::exists(staleEmpty));
  EXPECT_TRUE(fs::exists(freshEmpty)) << "written after enrollment and not old: kept";
  EXPECT_EQ(countLogs(logs, "ids [7, 8] recorded never-commit; renamed aside to " + oldVersion +
                                ".invalid."),
            1);
  EXPECT_EQ(
      countLogs(logs, "is stale (older than 7 days); renamed aside to " + staleEmpty + ".invalid."),
      1);
  ASSERT_FALSE(engine->obligations.empty());
  // The last list handed to the engine is the one in force; empty means no handover holds sessions
  // any more.
  EXPECT_TRUE(engine->obligations.back().empty());
  // Handovers are dealt with on their own and do not start a removal here.
  EXPECT_FALSE(fs::exists(markerPath));
}

// Handover a is rejected and handover b has not been sent. The engine must go on holding sessions
// for b but not for a, or a rejected id would keep its sessions held through the retries.
TEST_F(RemovalCoordinatorTest, ARejectedHandoverReleasesItsSessionsAndHoldsTheOthers) {
  auto rejected = RemovalMarkerDoc::newDocument(DaemonMode::dev, {5}, kStart - 10);
  // Gives the rejected handover a session of its own, so there is something to release.
  rejected.setSettlementOnce(kStart - 10, {"s5"});
  dir.write("Quillmarch.dev/removal-handover.a.json", rejected.serialised());
  dir.write("Quillmarch.dev/removal-handover.b.json",
            RemovalMarkerDoc::newDocument(DaemonMode::dev, {6}, kStart - 20).serialised());
  backend->answers[5] = {FakeRemovalBackend::status(409)};
  coordinator()->start();
  executor.runUntilIdle();
  // The rejection waits 300 s; the second handover waits with it, its
  // sessions held.
  ASSERT_EQ(backend->acks.size(), 1u);
  ASSERT_FALSE(engine->obligations.empty());
  // Just b remains, identified by its commit time of kStart - 20 and with no session ids settled
  // yet.
  EXPECT_EQ(engine->obligations.back(),
            (std::vector<RemovalHandoverObligation>{{kStart - 20, {}}}));
  EXPECT_EQ(countLogs(logs, "ack rejected; its sessions are released"), 1);
}

// Failed starts happen at 0, 60 and 180 seconds: the first wait is 60, and the same failure again
// doubles it to 120. The next wait is 240, which is why the later advance is that long. The three
// failures produce one report.
TEST_F(RemovalCoordinatorTest, TheFinisherBacksOffOnRepeatedFailures) {
  dir.write("Quillmarch.dev.removing",
            R"({"v":5,"flavour":"dev","phase":"removing","actionIds":[1],"commitAt":1})");
  spawner->spawnError = 13;
  coordinator()->start();
  executor.runUntilIdle();
  EXPECT_EQ(engine->inertEntries, 1);
  EXPECT_TRUE(backend->acks.empty()) << "phase removing only starts the finisher";
  ASSERT_EQ(spawner->plans.size(), 1u);
  executor.advance(59);
  EXPECT_EQ(spawner->plans.size(), 1u);
  executor.advance(1);
  EXPECT_EQ(spawner->plans.size(), 2u);
  executor.advance(119);
  EXPECT_EQ(spawner->plans.size(), 2u) << "the same failure doubles the wait";
  executor.advance(1);
  EXPECT_EQ(spawner->plans.size(), 3u);
  EXPECT_EQ(countLogs(reports, "helper spawn FAILED errno=13; retrying with backoff (from 60 s, "
                               "at most 3600 s)"),
            1);

  // A finisher that found the lock busy is no failure; the clock set back
  // does not hold the next start for the length of the jump.
  spawner->spawnError.reset();
  executor.advance(240);
  ASSERT_EQ(spawner->plans.size(), 4u);
  spawner->exit = RemovalHelperExit{RemovalHelperExit::exited, 75};
  // Moves the wall clock alone; the elapsed and awake clocks carry on, as they would when a user
  // sets the date back a day.
  wall -= 86400;
  executor.advance(15);
  // A busy lock leads to a new start within 15 seconds, outside the backoff, and adds no report.
  EXPECT_EQ(spawner->plans.size(), 5u);
  EXPECT_EQ(reports.size(), 1u);
}

// compute() is a plain function of its readings, so a row gives the inputs and the status expected
// from them. The finishing time is the commit time plus 10, as in 100 to 110, and is left out when
// the marker has no commit time. A pending record made under another credential is still shown as
// pending, but the account is withheld.
TEST(RemovalAppStatusTest, ComputedFromTheMarkerAndTheEngine) {
  // The extra text is put in before the closing brace, so it has to begin with a comma. The ids
  // are listed as 42, 41, which shows that the expected 41 is not simply the first in the list.
  const auto marker = [](const std::string &extra) {
    return RemovalMarkerDoc{*json::parse(
        R"({"v":5,"flavour":"dev","phase":"committed","actionIds":[42,41])" + extra + "}")};
  };
  const std::string verified =
      R"(,"checkpoints":{"teardownVerified":1,"quarantineSettled":1,"teardownPositivelyVerified":1})";
  const std::string bothAcked = R"(,"acks":{"41":1,"42":2})";
  using State = RemovalAppStatus::State;
  const struct {
    const char *name;
    RemovalAppStatus::Readings readings;
    State state;
    std::optional<std::int64_t> actionId;
    std::optional<double> finishingBy;
    bool blockingOff;
    std::optional<std::string> account;
  } cases[] = {
      {"no removal", {.account = "acct"}, State::none, {}, {}, false, "acct"},
      {"one of two acked",
       {.marker = marker(R"(,"commitAt":100,"acks":{"41":1})")},
       State::committed,
       41,
       {},
       false,
       {}},
      {"acked and verified",
       {.marker = marker(R"(,"commitAt":100)" + bothAcked + verified)},
       State::finishing,
       41,
       110,
       true,
       {}},
      {"no commit time",
       {.marker = marker(bothAcked + verified)},
       State::finishing,
       41,
       {},
       true,
       {}},
      {"never enrolled",
       {.marker = RemovalMarkerDoc::newDocument(DaemonMode::dev, {}, 5)},
       State::finishing,
       {},
       {},
       false,
       {}},
      {"pending of another credential",
       {.pending = RemovalPendingState{9, "in_app", 500, "someone-else"},
        .credentialToken = "token",
        .account = "acct"},
       State::pending,
       9,
       {},
       false,
       {}},
  };
  // Taken by copy because the table is const and one case changes its marker below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "never enrolled") {
      // With this kind and no action ids there is nothing to acknowledge, so the state is
      // finishing from the outset, while blocking stays on until teardown is verified.
      c.readings.marker->object["commitKind"] = "neverEnrolled";
    }
    const auto status = RemovalAppStatus::compute(c.readings);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.actionId, c.actionId);
    EXPECT_EQ(status.finishingBy, c.finishingBy);
    EXPECT_EQ(status.blockingOff, c.blockingOff);
    EXPECT_EQ(status.account, c.account);
    // An unknown finishing time is left out of the dictionary altogether.
    EXPECT_EQ(status.dictionary("l", 1, 1).contains("finishing_by"), c.finishingBy.has_value());
  }
}

// Loading tells two situations apart: a missing file gives an empty set, a file that can't be
// understood gives no set at all. Adding to the latter must fail and leave the bytes alone, since
// a rewrite would lose the ids it holds.
TEST(RemovalNeverCommitTest, GrowsOnlyAndNeverRewritesWhatItCannotRead) {
  RemovalTestDir dir;
  EXPECT_EQ(RemovalNeverCommit::load(dir.path()), std::set<std::int64_t>{});
  ASSERT_TRUE(RemovalNeverCommit::add({8, 7}, dir.path()));
  EXPECT_EQ(RemovalTestDir::read(RemovalNeverCommit::path(dir.path())),
            R"({"actionIds":[7,8],"v":1})");
  // Adding an id that is already there succeeds without a write, which the unchanged modification
  // time shows.
  const auto before = fs::last_write_time(RemovalNeverCommit::path(dir.path()));
  EXPECT_TRUE(RemovalNeverCommit::add({7}, dir.path()));
  EXPECT_EQ(fs::last_write_time(RemovalNeverCommit::path(dir.path())), before);

  // An unknown version stands in for content written in a format this code does not know.
  dir.write("removal-never-commit.json", R"({"actionIds":[1],"v":2})");
  EXPECT_EQ(RemovalNeverCommit::load(dir.path()), std::nullopt);
  EXPECT_FALSE(RemovalNeverCommit::add({3}, dir.path()));
  EXPECT_EQ(RemovalTestDir::read(RemovalNeverCommit::path(dir.path())),
            R"({"actionIds":[1],"v":2})");
}

} // namespace
} // namespace qm
