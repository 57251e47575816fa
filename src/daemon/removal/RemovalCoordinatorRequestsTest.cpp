/*
 * Drives the removal coordinator through the control verbs and through its periodic tick, against
 * a fake backend and an in-memory engine. A request test sets the engine's credential, account and
 * records, scripts the backend's answer, sends a verb and runs the executor until idle; only then
 * are the published status, the engine's records and the backend's call lists compared. Feed and
 * path-2 tests move the clocks by hand and call tick(), since pacing and back-off depend on them.
 * The verb tests at the end of the first half check argument parsing without a coordinator.
 */
#include "daemon/control/DaemonRequest.h"
#include "daemon/control/RemovalVerbs.h"
#include "daemon/core/RemovalOwner.h"
#include "daemon/removal/EnrollmentMarker.h"
#include "daemon/removal/RemovalCoordinatorTestFixture.h"
#include "daemon/removal/RemovalNeverCommit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/time.h>

namespace qm {
namespace {

using testing::FakeRemovalBackend;
using testing::kStart;

// Builds a feed row for this device that expires an hour after the start time. Without the third
// argument the row has no applied time, which the feed test relies on for its undated row.
RemovalAppliedRow row(std::int64_t id, std::string status, std::optional<double> appliedAt = {}) {
  RemovalAppliedRow row;
  row.id = id;
  row.actionType = "delete_daemon";
  row.status = std::move(status);
  row.thisDevice = true;
  row.appliedAt = appliedAt;
  row.expiresAt = kStart + 3600;
  return row;
}

class RemovalRequestsTest : public testing::RemovalCoordinatorTest {
protected:
  // The requests below name account "1234", so the account check passes unless a test changes the
  // engine's account.
  RemovalRequestsTest() { engine->account = "1234"; }

  // Computed from the engine's current token at each call, so it follows a test that swaps the
  // token. The credential must be present.
  std::string fp() const { return RemovalOwner::fingerprint(engine->credential->token); }

  // The control socket's answer to the verb, then the coordinator's work.
  json::Json send(DaemonVerb verb, const json::Json &arguments) {
    auto reply = RemovalVerbs::respond(verb, arguments, coordinator().get(), &emitter,
                                       [this] { return std::optional<std::string>(fp()); });
    executor.runUntilIdle();
    return reply;
  }

  // The marker file is left empty: its file time carries the enrollment time. utimes sets access
  // and modification time alike, and the cast cuts the value to whole seconds.
  void enroll(double at) {
    std::ofstream(EnrollmentMarker::path(stateDir)).close();
    const timeval times[2] = {{static_cast<time_t>(at), 0}, {static_cast<time_t>(at), 0}};
    ASSERT_EQ(::utimes(EnrollmentMarker::path(stateDir).c_str(), times), 0);
  }

  RemovalStatusEmitter emitter{"launch-1", 7};
};

// Each backend answer is followed to the app's error code and to the record it leaves: a pending
// row fills pending, an applied one fills awaiting, and a failure fills neither.
TEST_F(RemovalRequestsTest, QueueAnswersTable) {
  const json::Json queue = {{"account", "1234"}, {"origin", "in_app"}};
  struct Case {
    const char *name;
    BackendResult<RemovalQueueResponse> answer;
    std::optional<std::string> error;
    bool pending;
    bool awaiting;
  };
  auto created = RemovalQueueResponse{row(41, "pending"), true};
  created.row.remainingSeconds = 3000;
  const std::vector<Case> cases = {
      {"201 pending", created, std::nullopt, true, false},
      {"200 applied", RemovalQueueResponse{row(42, "applied", kStart), false}, std::nullopt, false,
       true},
      {"400", FakeRemovalBackend::failure<RemovalQueueResponse>(400), "rejected", false, false},
      {"401", FakeRemovalBackend::failure<RemovalQueueResponse>(401), "credential_invalid", false,
       false},
      {"403", FakeRemovalBackend::failure<RemovalQueueResponse>(403), "credential_invalid", false,
       false},
      {"500", FakeRemovalBackend::failure<RemovalQueueResponse>(500), "unavailable", false, false},
  };
  for (const auto &c : cases) {
    // Without this reset the record of an earlier case would hold the gate shut, and the next
    // request would end as alreadyHeld without reaching the backend.
    engine->pending.reset();
    engine->awaiting.reset();
    engine->authInvalid.reset();
    backend->queueAnswer = c.answer;
    const auto reply = send(DaemonVerb::queueRemoval, queue);
    EXPECT_EQ(reply["ok"], true) << c.name;
    // The reply was built before the request was processed, so requesting is still true here and
    // false in the status read afterwards.
    EXPECT_EQ(reply["removal"]["requesting"], true) << c.name;
    const auto status = coordinator()->published();
    EXPECT_FALSE(status.requesting) << c.name;
    EXPECT_EQ(status.queueError, c.error) << c.name;
    EXPECT_EQ(engine->pending.has_value(), c.pending) << c.name;
    EXPECT_EQ(engine->awaiting.has_value(), c.awaiting) << c.name;
    // Only 401 and 403 touch the engine's flag. A 400 refuses the request but says nothing against
    // the credential.
    EXPECT_EQ(engine->authInvalid.has_value(), c.error == "credential_invalid") << c.name;
  }
  // As many sends as cases proves that no case was stopped by a local refusal, which would leave
  // the same empty records as a failed answer.
  ASSERT_EQ(backend->queued.size(), cases.size());
  EXPECT_EQ(backend->queued[0], "in_app");
  EXPECT_TRUE(coordinator()->appliedInRequest.contains(42));
}

TEST_F(RemovalRequestsTest, AQueuedRowIsRecordedWithItsOriginAndAGateHoldsTheNext) {
  backend->queueAnswer = RemovalQueueResponse{row(41, "pending"), true};
  send(DaemonVerb::queueRemoval, {{"account", "1234"}, {"origin", "in_app"}});
  ASSERT_TRUE(engine->pending);
  EXPECT_EQ(*engine->pending, (RemovalPendingState{41, "in_app", kStart + 3600, fp()}));
  EXPECT_EQ(coordinator()->published().state, RemovalAppStatus::State::pending);

  // A second request finds the record: nothing is sent.
  send(DaemonVerb::queueRemoval, {{"account", "1234"}, {"origin", "in_app"}});
  EXPECT_EQ(backend->queued.size(), 1u);

  // An existing row (200) without an origin records none.
  engine->pending.reset();
  backend->queueAnswer = RemovalQueueResponse{row(43, "pending"), false};
  send(DaemonVerb::queueRemoval, {{"account", "1234"}, {"origin", "in_app"}});
  EXPECT_EQ(engine->pending->origin, std::nullopt);
}

// Every case fails on a check that queue() makes before it calls the backend, so one empty list of
// sent requests at the end covers them all.
TEST_F(RemovalRequestsTest, QueueRefusalsBeforeAnythingIsSent) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no token", [this] { engine->credential.reset(); }, "no_credential"},
      {"not device-bound", [this] { engine->credential->deviceBound = false; }, "no_credential"},
      {"never synced", [this] { engine->account.reset(); }, "account_not_synced"},
      {"another account", [this] { engine->account = "99"; }, "account_mismatch"},
      {"committed", [this] { plantMarker(); }, "committed"},
  };
  for (const auto &c : cases) {
    // Each case breaks one precondition, so all of them are restored first. A leftover missing
    // token, for example, would answer "no_credential" where the account cases expect their own
    // codes.
    engine->credential = RemovalCredential{"token-1", true, 1};
    engine->account = "1234";
    std::filesystem::remove(markerPath);
    c.arrange();
    // The status answered at once shows the request outstanding.
    const auto reply = send(DaemonVerb::queueRemoval, {{"account", "1234"}, {"origin", "in_app"}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(coordinator()->published().queueError, c.error) << c.name;
  }
  EXPECT_TRUE(backend->queued.empty());
}

// Only a cancelled or unknown row (200 and 404) drops the local record. After 409, 401 and 500 the
// record stays, and the app is told why.
TEST_F(RemovalRequestsTest, CancelAnswersTable) {
  struct Case {
    const char *name;
    BackendResult<RemovalCancelOutcome> answer;
    std::optional<std::string> error;
    bool recordKept;
  };
  const std::vector<Case> cases = {
      {"200", RemovalCancelOutcome::cancelled, std::nullopt, false},
      {"404", RemovalCancelOutcome::notFound, std::nullopt, false},
      {"409", RemovalCancelOutcome::notPending, "not_pending", true},
      {"401", FakeRemovalBackend::failure<RemovalCancelOutcome>(401), "credential_invalid", true},
      {"500", FakeRemovalBackend::failure<RemovalCancelOutcome>(500), "unavailable", true},
  };
  for (const auto &c : cases) {
    engine->pending = RemovalPendingState{41, "app_missing", kStart + 60, fp()};
    // The suppression set by a successful case would otherwise still be there for the 409, 401 and
    // 500 cases, which expect none.
    engine->path2.reset();
    backend->cancelAnswer = c.answer;
    send(DaemonVerb::cancelRemoval, {{"account", "1234"}, {"action_id", 41}});
    EXPECT_EQ(coordinator()->published().queueError, c.error) << c.name;
    EXPECT_EQ(engine->pending.has_value(), c.recordKept) << c.name;
    // A cancelled record is not queued again by path 2 on its own.
    EXPECT_EQ(engine->path2 && engine->path2->suppressRequeue == true, !c.recordKept) << c.name;
  }
  // The cancel must have gone out once per case with the recorded id, also where the answer was a
  // failure.
  EXPECT_EQ(backend->cancelled, (std::vector<std::int64_t>(cases.size(), 41)));
}

TEST_F(RemovalRequestsTest, CancelRefusalsSendNothing) {
  // The record holds 41 while the first cancel names 40: the daemon must not cancel a row other
  // than the one the app meant.
  engine->pending = RemovalPendingState{41, "in_app", std::nullopt, fp()};
  send(DaemonVerb::cancelRemoval, {{"account", "1234"}, {"action_id", 40}});
  EXPECT_EQ(coordinator()->published().queueError, "not_pending");

  // The credential changed between the user's action and its processing.
  auto reply = RemovalVerbs::respond(
      DaemonVerb::cancelRemoval, {{"account", "1234"}, {"action_id", 41}}, coordinator().get(),
      &emitter, [] { return std::optional<std::string>("someone-else"); });
  executor.runUntilIdle();
  EXPECT_EQ(coordinator()->published().queueError, "credential_changed");
  EXPECT_TRUE(backend->cancelled.empty());
  EXPECT_TRUE(engine->pending);

  // No record and no device-bound credential: nothing can be found out.
  engine->pending.reset();
  // The earlier refusals only dropped the last read time, and no tick runs in this test. With the
  // feed closed to this credential as well, the read count stays 0.
  engine->credential->deviceBound = false;
  send(DaemonVerb::cancelRemoval, {{"account", "1234"}, {"action_id", 41}});
  EXPECT_EQ(coordinator()->published().queueError, "unavailable");
  EXPECT_EQ(backend->feedReads, 0);
}

// The app names row 41, which the daemon has not recorded. The feed read adopts it and the app
// gets "refreshed", but no cancel is sent: that takes a new request, now that there is a record to
// check it against.
TEST_F(RemovalRequestsTest, CancelWithoutARecordReadsTheFeed) {
  backend->appliedFeed = std::vector<RemovalAppliedRow>{};
  backend->pendingFeed = std::vector<RemovalAppliedRow>{row(41, "pending")};
  send(DaemonVerb::cancelRemoval, {{"account", "1234"}, {"action_id", 41}});
  EXPECT_EQ(coordinator()->published().queueError, "refreshed");
  ASSERT_TRUE(engine->pending);
  EXPECT_EQ(engine->pending->actionId, 41);
  EXPECT_TRUE(backend->cancelled.empty());
}

// One tick meets every kind of row that must not be committed, and a second tick commits a row
// that lies exactly on the enrollment boundary.
TEST_F(RemovalRequestsTest, TheFeedAdoptsCommitsAndHandsOver) {
  enroll(kStart - 1000);
  // Row 50 is in both feeds below. Being in this set, it may be neither adopted as pending nor
  // committed as applied.
  ASSERT_TRUE(RemovalNeverCommit::add({50}, stateDir));
  // Rows 45 to 47 each miss one condition for a commit: 45 has no applied time, 46 is not marked
  // as this device's, and 47 is already acknowledged.
  auto undated = row(45, "applied");
  auto otherDevice = row(46, "applied", kStart);
  otherDevice.thisDevice.reset();
  auto acked = row(47, "applied", kStart);
  acked.deviceAcked = true;
  backend->pendingFeed = std::vector<RemovalAppliedRow>{row(40, "pending"), row(50, "pending")};
  backend->appliedFeed = std::vector<RemovalAppliedRow>{
      row(50, "applied", kStart), undated, otherDevice, acked, row(44, "applied", kStart - 1001)};
  coordinator()->tick();

  // Adopted: the smallest listed id outside the never-commit set.
  ASSERT_TRUE(engine->pending);
  EXPECT_EQ(engine->pending->actionId, 40);
  EXPECT_FALSE(std::filesystem::exists(markerPath)) << "nothing committable";
  EXPECT_EQ(countLogs(reports, "feed rows [45] carry no applied_at; never committed"), 1);
  // Applied one second before enrollment: an earlier installation's.
  EXPECT_EQ(countLogs(reports, "feed rows [44] were applied before this install enrolled"), 1);
  EXPECT_EQ(countLogs(logs, "feed row 44 applied at "), 1) << "both times are logged";
  // Row 44, applied at kStart - 1001 against an enrollment at kStart - 1000, has joined the set.
  // The undated row 45 is reported but not added.
  EXPECT_EQ(RemovalNeverCommit::load(stateDir), (std::set<std::int64_t>{44, 50}));

  // Applied at the enrollment time: committed.
  wall += RemovalCoordinator::kFeedInterval;
  // Row 48 was applied at kStart - 1000, the very second of enrollment. That counts as this
  // installation's removal, so the limit is inclusive.
  backend->appliedFeed = std::vector<RemovalAppliedRow>{row(48, "applied", kStart - 1000)};
  coordinator()->tick();
  ASSERT_TRUE(std::filesystem::exists(markerPath));
  EXPECT_EQ(markerOnDisk().actionIds(), (std::vector<std::int64_t>{48}));
}

// Follows the read count over time: one read at the start, none 30 s later despite the nudge, one
// after 300 s more, and then, with row 40 pending, another only 30 s after a nudge.
TEST_F(RemovalRequestsTest, FeedReadsArePacedAndNudgedOnlyWhileSomethingIsPending) {
  backend->appliedFeed = std::vector<RemovalAppliedRow>{};
  backend->pendingFeed = std::vector<RemovalAppliedRow>{};
  coordinator()->tick();
  EXPECT_EQ(backend->feedReads, 1);
  coordinator()->nudgeFeed();
  executor.runUntilIdle();
  wall += 30;
  coordinator()->tick();
  EXPECT_EQ(backend->feedReads, 1) << "a nudge without a pending record waits 300 s";

  backend->pendingFeed = std::vector<RemovalAppliedRow>{row(40, "pending")};
  wall += 300;
  coordinator()->tick();
  EXPECT_EQ(backend->feedReads, 2);
  coordinator()->nudgeFeed();
  executor.runUntilIdle();
  wall += 30;
  coordinator()->tick();
  EXPECT_EQ(backend->feedReads, 3);

  // A clock set back skips the read until it passes the last read again.
  wall -= 3600;
  coordinator()->tick();
  EXPECT_EQ(backend->feedReads, 3);
}

// Calls the reconcile step directly with record 40 in place. A row in the applied list keeps its
// record, so that a removal that has just taken effect is not mistaken for a cancelled one.
TEST_F(RemovalRequestsTest, ALocalRecordFollowsTheFeed) {
  backend->appliedFeed = std::vector<RemovalAppliedRow>{row(40, "applied", kStart)};
  backend->pendingFeed = std::vector<RemovalAppliedRow>{};
  struct Case {
    const char *name;
    std::optional<std::string> owner;
    std::set<std::int64_t> applied;
    bool kept;
    const char *reason;
  };
  // The second case is dropped for its owner alone. The third has no owner to compare and goes
  // because row 40 is in neither list.
  const std::vector<Case> cases = {
      {"applied row stays", fp(), {40}, true, nullptr},
      {"another credential's", "other", {}, false, "it belongs to another credential"},
      {"no owner: cancelled", std::nullopt, {}, false, "no longer pending on the server"},
  };
  for (const auto &c : cases) {
    engine->pending = RemovalPendingState{40, "in_app", std::nullopt, c.owner};
    std::vector<RemovalAppliedRow> applied;
    for (auto id : c.applied) {
      applied.push_back(row(id, "applied", kStart));
    }
    EXPECT_TRUE(coordinator()->reconcilePending({}, applied, *engine->credential, {}, wall));
    EXPECT_EQ(engine->pending.has_value(), c.kept) << c.name;
    if (c.reason != nullptr) {
      // The log is shared by all cases, so a count of one also shows that no other case gave this
      // reason.
      EXPECT_EQ(countLogs(logs, c.reason), 1) << c.name;
      // A record dropped this way must not be queued again by path 2 on its own, just as after a
      // cancel from the app.
      EXPECT_EQ(engine->path2->suppressRequeue, true) << c.name;
    }
  }
}

TEST(RemovalVerbsTest, ArgumentRules) {
  const auto owner = [] { return std::optional<std::string>("fp"); };
  // read() returns either an error text or a request. An empty string from this helper therefore
  // means that the arguments were accepted.
  const auto error = [&](DaemonVerb verb, const json::Json &arguments) -> std::string {
    const auto read = RemovalVerbs::read(verb, arguments, owner);
    const auto *text = std::get_if<std::string>(&read);
    return text != nullptr ? *text : "";
  };
  const auto queue = [](json::Json account, json::Json origin) {
    return json::Json{{"account", std::move(account)}, {"origin", std::move(origin)}};
  };
  const auto cancel = [](json::Json id) {
    return json::Json{{"account", "7"}, {"action_id", std::move(id)}};
  };
  struct Case {
    DaemonVerb verb;
    json::Json arguments;
    std::string error;
  };
  const auto q = DaemonVerb::queueRemoval;
  const auto c = DaemonVerb::cancelRemoval;
  // An account is 1 to 32 ASCII digits in a JSON string. An action id is a whole JSON number from
  // 0 up to 9007199254740991, which is 2^53 - 1, the largest integer a double holds without
  // ambiguity: 2^53 + 1 would round to 2^53, so 9007199254740992 is refused in both spellings.
  // Booleans and strings are no ids.
  const std::vector<Case> cases = {
      {q, queue("0", "in_app"), ""},
      {q, queue(std::string(32, '9'), "in_app"), ""},
      {q, queue(std::string(33, '9'), "in_app"), "invalid account"},
      {q, queue("-12", "in_app"), "invalid account"},
      {q, queue("12a", "in_app"), "invalid account"},
      {q, queue("\xef\xbc\x91", "in_app"), "invalid account"}, // full-width 1
      {q, queue(12, "in_app"), "invalid account"},
      {q, queue("", "in_app"), "invalid account"},
      {q, queue("12\n", "in_app"), "invalid account"},
      {q, queue("x", "In_App"), "invalid account"}, // the account is checked first
      {q, queue("12", "In_App"), "invalid origin"},
      {q, queue("12", "app_missing"), "invalid origin"},
      {q, json::Json{{"account", "12"}}, "invalid origin"},
      {c, cancel(7), ""},
      {c, cancel(7.0), ""},
      {c, cancel(9007199254740991LL), ""},
      {c, cancel(9007199254740992LL), "invalid action_id"},
      {c, cancel(9007199254740992.0), "invalid action_id"},
      {c, cancel(7.5), "invalid action_id"},
      {c, cancel(-1), "invalid action_id"},
      {c, cancel(true), "invalid action_id"},
      {c, cancel("7"), "invalid action_id"},
      {c, json::Json{{"account", "7"}}, "invalid action_id"},
  };
  for (const auto &one : cases) {
    EXPECT_EQ(error(one.verb, one.arguments), one.error) << one.arguments.dump();
  }
  // A JSON writer may spell an integer as 7.0. It must yield the same request as 7, with the id as
  // an integer and the owner taken from the callback.
  const auto read = RemovalVerbs::read(c, cancel(7.0), owner);
  EXPECT_EQ(std::get<RemovalAppRequest>(read),
            RemovalAppRequest(RemovalCancelRequest{"fp", 7, "7"}));
  // Parsing accepts a missing owner. The refusal comes later, in processCancel, where an absent
  // owner does not match the credential's fingerprint.
  const auto ownerless =
      RemovalVerbs::read(c, cancel(7), [] { return std::optional<std::string>(); });
  EXPECT_EQ(std::get<RemovalCancelRequest>(std::get<RemovalAppRequest>(ownerless)).owner,
            std::nullopt);
}

// The coordinator and the owner callback are both null, so the error has to be answered without
// using either, even though the arguments are valid.
TEST(RemovalVerbsTest, WithoutACoordinatorRemovalIsUnavailable) {
  RemovalStatusEmitter emitter{"launch", 1};
  const auto reply =
      RemovalVerbs::respond(DaemonVerb::queueRemoval, {{"account", "1"}, {"origin", "in_app"}},
                            nullptr, &emitter, nullptr);
  EXPECT_EQ(reply, DaemonReply::error("removal unavailable"));
}

} // namespace
} // namespace qm

namespace qm {
namespace {

// Covers removals the daemon queues by itself when the app is gone. The inherited fixture supplies
// the matching account and the row and fingerprint helpers.
class RemovalPath2Test : public RemovalRequestsTest {
protected:
  // The backstop step, then the scans it schedules until the grace ends.
  void deleteTheAppAndWait() {
    presence = AppPresence::absent;
    coordinator()->tick();
    executor.advance(AppPresencePolicy::absenceGraceSeconds + 1);
  }
  // Three more backstop steps, each a backstop period later on both clocks.
  void runThreeLaterBackstops() {
    for (int i = 0; i < 3; ++i) {
      wall += RemovalCoordinator::kBackstopSeconds;
      awake += RemovalCoordinator::kBackstopSeconds;
      coordinator()->tick();
      executor.runUntilIdle();
    }
  }
};

TEST_F(RemovalPath2Test, ADeletedAppQueuesItsRemovalOnceAndNotifiesOncePerActionAndUser) {
  auto created = RemovalQueueResponse{row(41, "pending"), true};
  // With no origin in the reply, the recorded one has to come from the request. That works because
  // the row is marked as created, and it lets the app's return recognise the removal as path 2's.
  created.row.origin.reset();
  backend->queueAnswer = created;
  deleteTheAppAndWait();

  EXPECT_EQ(backend->queued, std::vector<std::string>{"app_missing"});
  ASSERT_TRUE(engine->pending);
  EXPECT_EQ(engine->pending->origin, "app_missing");
  ASSERT_EQ(commands->calls.size(), 1u) << "the queued notice";
  EXPECT_EQ(engine->path2->queuedNotified, std::vector<std::string>{"41:1000"});

  // Later verdicts find the record: no second request, no second notice.
  runThreeLaterBackstops();
  EXPECT_EQ(backend->queued.size(), 1u);
  EXPECT_EQ(commands->calls.size(), 1u);
}

// A 400 would be refused again for the same token, so the daemon asks once, notifies once and goes
// on blocking. The refusal is tied to the token: a new one allows one more request.
TEST_F(RemovalPath2Test, ARefusedRequestNotifiesAndIsNotRepeatedUntilTheTokenChanges) {
  backend->queueAnswer = FakeRemovalBackend::failure<RemovalQueueResponse>(400);
  deleteTheAppAndWait();
  EXPECT_EQ(backend->queued.size(), 1u);
  EXPECT_EQ(countLogs(logs, "cannot queue its removal (rejected); blocking stays on"), 1);
  ASSERT_EQ(commands->calls.size(), 1u) << "the cannot-queue notice";
  EXPECT_FALSE(engine->pending);

  runThreeLaterBackstops();
  EXPECT_EQ(backend->queued.size(), 1u);
  EXPECT_EQ(commands->calls.size(), 1u) << "once per 24 h";

  // A different token has a different fingerprint, so the earlier refusal does not hold it back
  // and the next backstop step asks again.
  engine->credential->token = "token-2";
  wall += RemovalCoordinator::kBackstopSeconds;
  coordinator()->tick();
  EXPECT_EQ(backend->queued.size(), 2u);
}

// A removal the user asked for in the app must survive the app being present. One that was queued
// because the app was missing loses its reason when the app is back.
TEST_F(RemovalPath2Test, TheAppsReturnCancelsOnlyAPath2Removal) {
  backend->cancelAnswer = RemovalCancelOutcome::cancelled;
  engine->pending = RemovalPendingState{41, "in_app", kStart + 3600, fp()};
  coordinator()->tick();
  EXPECT_TRUE(backend->cancelled.empty());
  EXPECT_TRUE(engine->pending);

  engine->pending = RemovalPendingState{42, "app_missing", kStart + 3600, fp()};
  engine->path2 = RemovalPath2State{};
  // Set beforehand to show that the app's return clears it. If it stayed, a later deletion of the
  // app would not queue a removal.
  engine->path2->suppressRequeue = true;
  wall += RemovalCoordinator::kBackstopSeconds;
  coordinator()->tick();
  EXPECT_EQ(backend->cancelled, std::vector<std::int64_t>{42});
  EXPECT_FALSE(engine->pending);
  EXPECT_EQ(engine->path2->suppressRequeue, std::nullopt) << "the return re-arms path 2";
  EXPECT_EQ(countLogs(logs, "the app is back: cancelled the path-2 removal 42"), 1);
}

// The wait between failed cancels doubles from 15 s and stops growing at 60 s. The attempts
// therefore fall at 0, 15, 45, 105 and 165 s.
TEST_F(RemovalPath2Test, FailedReinstallCancelsBackOff) {
  engine->pending = RemovalPendingState{42, "app_missing", std::nullopt, fp()};
  const std::vector<double> gaps = {15, 30, 60, 60};
  coordinator()->tick();
  ASSERT_EQ(backend->cancelled.size(), 1u);
  for (const double gap : gaps) {
    const auto before = backend->cancelled.size();
    // Each gap is tested from both sides: one second early nothing may be sent, and at the full
    // gap exactly one more cancel goes out.
    wall += gap - 1;
    coordinator()->tick();
    EXPECT_EQ(backend->cancelled.size(), before) << gap;
    wall += 1;
    coordinator()->tick();
    EXPECT_EQ(backend->cancelled.size(), before + 1) << gap;
  }
}

} // namespace
} // namespace qm
