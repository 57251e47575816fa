#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::EngineHarness;

constexpr double serverNow = 1740821400; // 2025-03-01T09:30:00Z

std::string resume(const std::string &eventId) {
  return R"({"event_id":")" + eventId +
         R"(","task_id":"t","task_title":"Write","emitted_at":"2025-03-01T09:30:00Z"})";
}

struct StatusSnapshotTest : ::testing::Test {
  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine = h.build();

  double mono() const { return engine->clock->monotonicSeconds(); }
  void ingestResume(const std::string &eventId, std::int64_t epoch) {
    engine->taskResumeBuffer.ingest(resume(eventId), epoch,
                                    ReminderBuffer::ConnectionAnchor{serverNow, mono()}, mono(),
                                    serverNow, 0);
  }
  void deplete(const std::string &target) {
    engine->depletionFeedback.record(target, DepletionTargetKind::app, engine->accountEpoch, mono(),
                                     std::nullopt);
  }
  std::vector<std::string> resumeIds() {
    std::vector<std::string> ids;
    for (const auto &entry : engine->statusSnapshot().pendingTaskResumes) {
      ids.push_back(entry.eventId);
    }
    return ids;
  }
};

TEST_F(StatusSnapshotTest, AResumeWaitsWhileADepletionOfItsEpochIsStillCollecting) {
  ingestResume("early", 0); // before the depletion started: never held
  h.clocks->advance(0.5);
  deplete("com.a"); // starts 3 s before the check
  h.clocks->advance(0.5);
  deplete("com.b");
  ingestResume("with-depletion", 0); // 2 s before the check
  for (const char *target : {"com.c", "com.d", "com.e"}) {
    h.clocks->advance(0.5);
    deplete(target);
  }
  h.clocks->advance(0.5); // last target 0.5 s ago, started 3 s ago
  EXPECT_EQ(resumeIds(), std::vector<std::string>{"early"});
  EXPECT_TRUE(engine->statusSnapshot().pendingDepletions.empty()) << "still collecting";

  h.clocks->advance(1); // last target 1.5 s old: settled, both are shown
  const auto snapshot = engine->statusSnapshot();
  EXPECT_EQ(resumeIds(), (std::vector<std::string>{"early", "with-depletion"}));
  EXPECT_EQ(snapshot.pendingDepletions.size(), 1u);
}

TEST_F(StatusSnapshotTest, FeedsOfAnotherEpochAreNotReported) {
  ingestResume("old", 0);
  engine->accountEpoch = 1;
  ingestResume("new", 1);
  engine->appRejectionBuffer.record("com.old", AppRejectionReason::alwaysBlocked,
                                    AppRejectionKind::rejectedOpen, 0, mono());
  EXPECT_EQ(resumeIds(), std::vector<std::string>{"new"});
  EXPECT_TRUE(engine->statusSnapshot().pendingAppRejections.empty());
}

TEST_F(StatusSnapshotTest, CopiesTheEngineMomentAndTheOutageRelease) {
  engine->currentState.blockedDomains = {"a.example"};
  engine->currentState.resolvedIPs = {"192.0.2.1"};
  engine->currentState.resolvedIPsByDomain = BlockingState::ListMap{{"a.example", {"192.0.2.1"}}};
  engine->currentState.blockReason = "focus";
  engine->lastCalendarBlocking = true;
  engine->authTokenInvalid = true;
  engine->lastWebMeteringOwner = "daemon";
  engine->beaconV2ReleaseSinceWall = 100;
  engine->beaconV2ReceiptDeadlineWall = 200;
  engine->meteredProxyPort = 4321;
  engine->didSyncWebConfig = true;

  auto snapshot = engine->statusSnapshot();
  EXPECT_EQ(snapshot.state->blockedDomains, engine->currentState.blockedDomains);
  EXPECT_EQ(snapshot.state->resolvedIPs, engine->currentState.resolvedIPs);
  EXPECT_EQ(snapshot.state->blockReason, "focus");
  EXPECT_EQ(snapshot.state->authToken, engine->currentState.authToken);
  EXPECT_FALSE(snapshot.state->resolvedIPsByDomain) << "not read by the reply";
  // Shared while it stays the same; a change makes a new view.
  EXPECT_EQ(engine->statusSnapshot().state, snapshot.state);
  engine->currentState.blockedDomains.push_back("b.example");
  EXPECT_NE(engine->statusSnapshot().state, snapshot.state);
  EXPECT_EQ(snapshot.state->blockedDomains, std::vector<std::string>{"a.example"});
  EXPECT_EQ(snapshot.energy, engine->liveEnergy());
  EXPECT_EQ(snapshot.calendarBlocking, true);
  EXPECT_TRUE(snapshot.authTokenInvalid);
  EXPECT_EQ(snapshot.webMeteringOwner, "daemon");
  EXPECT_EQ(snapshot.beaconRelease, (BeaconReleaseStatus{false, 100, 200, std::nullopt}));
  EXPECT_EQ(snapshot.meteredProxyPort, 4321);
  EXPECT_TRUE(snapshot.syncedWebConfig);
  EXPECT_EQ(engine->meteredProxyBoundPort(), 4321);
  EXPECT_TRUE(engine->hasSyncedWebConfig());

  testing::holdEngagedRelease(*engine);
  snapshot = engine->statusSnapshot();
  EXPECT_TRUE(snapshot.beaconRelease.active);
  EXPECT_EQ(snapshot.beaconRelease.reason, "signed_outage_chain");
}

} // namespace
} // namespace qm
