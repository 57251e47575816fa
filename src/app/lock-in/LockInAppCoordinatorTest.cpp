/*
 * Tests how the coordinator sends its queue, keeps coverage, drops a credential and restores its
 * records. Most tests seed a queue or stores, launch, adopt a credential and run the executor,
 * which leaves requests waiting in the fake transport; the test answers them and checks what was
 * sent, kept or dropped. Unlike a signed-in fixture, each test launches for itself, because the
 * state before the launch is often the point. Two tests at the end check the production clocks and
 * the queue's location.
 */
#include "app/lock-in/LockInAppCoordinatorTestHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using testing::LockInAppCoordinatorTestBase;

class LockInAppCoordinatorTest : public LockInAppCoordinatorTestBase {
protected:
  static std::size_t observationCount(const LockInAppTransport::Request &request) {
    return json::Json::parse(*request.body)["observations"].size();
  }
};

TEST_F(LockInAppCoordinatorTest, SendsOnlyItemsOfThisBootWeekAndAccount) {
  const std::uint64_t now = clocks.continuousNs();
  // 604,800 s is 7 x 24 x 3,600 s.
  constexpr std::uint64_t week = 604'800 * s;
  // The clock must be more than a week into the boot, or the times a week back would lie before
  // the test began.
  clocks.setContinuousNs(now + week + 10 * s);
  const std::uint64_t later = clocks.continuousNs();
  // An age of exactly one week is still accepted; one nanosecond more is expired.
  const auto exactlyAWeek = item(later - week);
  const auto aWeekAndANanosecond = item(later - week - 1);
  const auto otherBoot = item(later, "token-a", "boot-0");
  const auto otherToken = item(later, "token-b");
  auto otherDevice = item(later);
  otherDevice.deviceId = "device-2";
  // Seeded before the launch, which loads the queue and drops what can never be sent: five items
  // become three.
  seedQueue({exactlyAWeek, aWeekAndANanosecond, otherBoot, otherToken, otherDevice});

  auto coordinator = launch();
  EXPECT_TRUE(transport->sent.empty()) << "no credential yet";
  EXPECT_EQ(coordinator->queue().items().size(), 3u) << "the old and foreign boot go at once";
  EXPECT_TRUE(logged("dropping queued off_open " + otherBoot.episodeId + ": other_boot"));
  EXPECT_TRUE(logged("dropping queued off_open " + aWeekAndANanosecond.episodeId + ": expired"));

  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  // Coverage is answered first, so the 200 below goes to the post.
  answerCoverage(false);
  ASSERT_EQ(requestsTo("/tasks/lock-in/observations/"), 1u);
  const auto posted = answer(200);
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.url, std::string(base) + "/tasks/lock-in/observations/");
  EXPECT_EQ(posted.token, "token-a");
  const json::Json body = json::Json::parse(*posted.body);
  EXPECT_EQ(body["device_id"], "device-1");
  EXPECT_EQ(body["reporter"], "macos_app");
  // Of the three items left only this one matches both the token and the device adopted above.
  ASSERT_EQ(body["observations"].size(), 1u);
  EXPECT_EQ(body["observations"][0]["episode_id"], exactlyAWeek.episodeId);
  // Another token's and another device's items wait for their own credential.
  EXPECT_EQ(coordinator->queue().items().size(), 2u);
  EXPECT_TRUE(transport->pending.empty());
}

// The queue holds one item for each token, so the second credential has something to send while
// the first is refused.
TEST_F(LockInAppCoordinatorTest, RefusalHoldsTheTokenForAnHourUnlessAnotherArrives) {
  seedQueue({item(clocks.continuousNs()), item(clocks.continuousNs(), "token-b")});
  auto coordinator = launch();
  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  answerCoverage(false);
  EXPECT_EQ(answer(401).token, "token-a");
  EXPECT_TRUE(logged("credential refused; holding the queue until the page forwards another"));

  // One second short of the hour, even an explicit flush sends nothing. The last second brings the
  // post without another flush.
  executor.advance(3599);
  coordinator->flush();
  executor.runUntilIdle();
  EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), 1u) << "held for an hour";
  executor.advance(1);
  ASSERT_EQ(requestsTo("/tasks/lock-in/observations/"), 2u) << "the hour is over";
  EXPECT_EQ(answer(401).token, "token-a");

  // The hold belongs to the refused token, so the token-b item goes out although token-a was
  // refused just before.
  coordinator->adoptCredential("token-b", "device-1");
  executor.runUntilIdle();
  answerCoverage(false);
  ASSERT_EQ(requestsTo("/tasks/lock-in/observations/"), 3u) << "another token is not held";
  EXPECT_EQ(answer(200).token, "token-b");
}

TEST_F(LockInAppCoordinatorTest, RetriesBackOffThirtyThenSixtySecondsAndASuccessResets) {
  seedQueue({item(clocks.continuousNs())});
  auto coordinator = launch();
  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  answerCoverage(false);
  answer(503);
  EXPECT_EQ(coordinator->backoffSeconds(), 30);
  // A flush during the wait does not shorten it: at 29 s there is still one post, at 30 s the
  // second.
  coordinator->flush();
  executor.advance(29);
  EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), 1u);
  executor.advance(1);
  ASSERT_EQ(requestsTo("/tasks/lock-in/observations/"), 2u);
  // No answer at all counts as a failure like the 503, and doubles the wait from 30 to 60 s.
  answer(std::nullopt);
  EXPECT_EQ(coordinator->backoffSeconds(), 60);
  executor.advance(59);
  EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), 2u);
  executor.advance(1);
  ASSERT_EQ(requestsTo("/tasks/lock-in/observations/"), 3u);
  // A 204 is a success too: the item leaves the queue and the wait returns to zero.
  answer(204);
  EXPECT_EQ(coordinator->backoffSeconds(), 0);
  EXPECT_TRUE(coordinator->queue().items().empty());
}

TEST_F(LockInAppCoordinatorTest, ARejectedBatchIsDropped) {
  seedQueue({item(clocks.continuousNs()), item(clocks.continuousNs())});
  auto coordinator = launch();
  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  answerCoverage(false);
  // Unlike a 503 or a 401, this answer drops the whole batch, and an hour later nothing has been
  // sent again.
  answer(422);
  EXPECT_TRUE(logged("observations rejected (HTTP 422); dropping 2 item(s)"));
  EXPECT_TRUE(coordinator->queue().items().empty());
  executor.advance(3600);
  EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), 1u);
}

TEST_F(LockInAppCoordinatorTest, TheTokenTravelsOnlyOverHttpsOrToLoopback) {
  const struct {
    const char *base;
    bool sent;
  } cases[] = {
      {"https://api.example.test/v1", true}, {"http://127.0.0.1:8080", true},
      {"http://localhost:8080", true},       {"http://api.example.test", false},
      {"ftp://api.example.test", false},     {"https://", false},
  };
  // Requests and queue are cleared for each base, so the expected counts of one or zero belong to
  // that base alone.
  for (const auto &c : cases) {
    transport->sent.clear();
    transport->pending.clear();
    std::filesystem::remove(queuePath());
    seedQueue({item(clocks.continuousNs())});
    auto coordinator = launch();
    // Set before the credential is adopted, because a change to another backend clears a stored
    // one.
    coordinator->apiBaseChanged(c.base);
    coordinator->adoptCredential("token-a", "device-1");
    executor.runUntilIdle();
    EXPECT_EQ(requestsTo("/tasks/strict-mode/"), c.sent ? 1u : 0u) << c.base;
    EXPECT_EQ(requestsTo("/tasks/lock-in/observations/"), c.sent ? 1u : 0u) << c.base;
    // Leaves no credential behind for the next case's launch.
    coordinator->clearCredential("test");
  }
}

TEST_F(LockInAppCoordinatorTest, CoverageIsKeptOnlyForTheAccountThatAskedForIt) {
  auto coordinator = launch();
  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  ASSERT_EQ(requestsTo("/tasks/strict-mode/"), 1u);
  EXPECT_EQ(transport->pending.front().request.method, "GET");
  answerCoverage(true);
  ASSERT_TRUE(coordinator->coverage());
  EXPECT_TRUE(coordinator->coverage()->strictOn);
  EXPECT_TRUE(defaults->values.count(LockInAppCoordinator::strictCoverageKey));

  // A failed or unparsable answer keeps the last coverage; readings ask
  // again every 300 s.
  executor.advance(299);
  // At 299 s the coverage is still recent enough. One second later, at exactly 300 s, a reading
  // asks again.
  coordinator->recordReading(LockInControl::blockingService, LockInReadingState::unknown, false,
                             std::nullopt, clocks.continuousNs());
  EXPECT_EQ(requestsTo("/tasks/strict-mode/"), 1u);
  executor.advance(1);
  coordinator->recordReading(LockInControl::blockingService, LockInReadingState::unknown, false,
                             std::nullopt, clocks.continuousNs());
  // The failed answer must not wipe the coverage held; strict mode stays on.
  answer(500);
  EXPECT_TRUE(coordinator->coverage()->strictOn);

  // An answer that arrives after the token changed is for another account.
  executor.advance(300);
  coordinator->recordReading(LockInControl::blockingService, LockInReadingState::unknown, false,
                             std::nullopt, clocks.continuousNs());
  // The request in flight was made with token-a. The executor is not run in between, so the answer
  // that follows belongs to that request.
  coordinator->adoptCredential("token-b", "device-1");
  answerCoverage(false);
  // The late answer said strict mode is off, and it was not taken over.
  EXPECT_TRUE(coordinator->coverage()->strictOn);
  coordinator->recordReading(LockInControl::blockingService, LockInReadingState::unknown, false,
                             std::nullopt, clocks.continuousNs());
  // The four are the one after sign-in, the two after 300 s each, and this one, made with token-b.
  EXPECT_EQ(requestsTo("/tasks/strict-mode/"), 4u) << "asked again at once";
  EXPECT_EQ(transport->sent.back().token, "token-b");
  answerCoverage(false);
  EXPECT_FALSE(coordinator->coverage()->strictOn);
}

TEST_F(LockInAppCoordinatorTest, AnAccountDeletionClearsTheCredentialOncePerTime) {
  auto coordinator = launch();
  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  answerCoverage(true);
  // Gives the deletion an operation to remove along with the credential and the coverage.
  coordinator->noteFilterOperationRequested("op", std::nullopt);

  coordinator->accountDeletedAt(1'700'000'000.5);
  EXPECT_FALSE(coordinator->vault().stored());
  EXPECT_FALSE(coordinator->coverage());
  EXPECT_FALSE(defaults->values.count(LockInAppCoordinator::strictCoverageKey));
  EXPECT_TRUE(coordinator->filterOperations().operations.empty());
  EXPECT_TRUE(logged("credential cleared: account confirmed deleted"));
  EXPECT_EQ(defaults->values.at(LockInAppCoordinator::deletionSeenKey),
            R"({"lastSeen":1700000000.5})");

  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  // The same time is reported again after a new sign-in, as is no time at all; neither may clear
  // the new credential. A later time does.
  coordinator->accountDeletedAt(1'700'000'000.5);
  coordinator->accountDeletedAt(std::nullopt);
  EXPECT_TRUE(coordinator->vault().stored()) << "the same time is acted on once";
  coordinator->accountDeletedAt(1'700'000'100);
  EXPECT_FALSE(coordinator->vault().stored());
}

TEST_F(LockInAppCoordinatorTest, AnotherBackendClearsTheCredential) {
  auto coordinator = launch();
  coordinator->apiBaseChanged("https://one.example.test");
  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  // An empty base is ignored, and the next one differs only in letter case and a trailing slash,
  // so both keep the credential.
  coordinator->apiBaseChanged("");
  coordinator->apiBaseChanged("https://ONE.example.test/");
  EXPECT_TRUE(coordinator->vault().stored());
  coordinator->apiBaseChanged("https://two.example.test");
  EXPECT_FALSE(coordinator->vault().stored());
  EXPECT_TRUE(logged("credential cleared: backend changed"));
}

TEST_F(LockInAppCoordinatorTest, ALaunchRestoresItsRecordsAndStartsEmptyOnBadOnes) {
  {
    // The inner scope destroys this coordinator before the next launch, which therefore knows only
    // what was stored.
    auto coordinator = launch();
    coordinator->adoptCredential("token-a", "device-1");
    executor.runUntilIdle();
    answerCoverage(true);
    coordinator->recordReading(LockInControl::blockingService, LockInReadingState::on, false,
                               std::nullopt, clocks.continuousNs());
    // An off reading without an observation time still opens an episode.
    coordinator->recordReading(LockInControl::contentFilter, LockInReadingState::off, false,
                               std::nullopt, std::nullopt);
    coordinator->noteFilterOperationRequested("op", LockInExtensionVersion{{2}, {1}});
    // Comes last on purpose: the deletion resets the operations, while the first on and the open
    // episode survive it.
    coordinator->accountDeletedAt(5);
  }
  auto restored = launch();
  EXPECT_EQ(restored->firstOn().earliest.size(), 1u);
  EXPECT_EQ(restored->tracker().open.size(), 1u);
  EXPECT_EQ(restored->deletionWatch().lastSeen, 5);
  EXPECT_TRUE(restored->filterOperations().operations.empty()) << "the deletion reset it";

  // Two kinds of bad record: the tracker is broken JSON, and the operations are valid JSON with
  // schema 2.
  defaults->values[LockInAppCoordinator::trackerKey] = "{";
  defaults->values[LockInAppCoordinator::ownOperationsKey] =
      R"({"schema": 2, "operations": [], "holding": [], "releaseAfterNs": 0})";
  auto fresh = launch();
  EXPECT_TRUE(fresh->tracker().open.empty());
  EXPECT_FALSE(fresh->filterOperations().isHolding());
  EXPECT_EQ(defaults->values[LockInAppCoordinator::trackerKey], "{") << "the key is left alone";
}

} // namespace
} // namespace qm

namespace qm {
namespace {

// The difference matters to the coordinator: ages and intervals use nowNs, which includes sleep,
// while awake samples use uptimeNs. After 30 s of sleep only the first has moved.
TEST(LockInAppEnvironmentTest, ProductionClocksCountSleepOnlyInNow) {
  auto clocks = std::make_shared<platform::FakeClocks>();
  const auto env = LockInAppEnvironment::production(clocks, nullptr, std::nullopt);
  const auto now = env.nowNs();
  const auto uptime = env.uptimeNs();
  const auto start = env.processStartNs();
  clocks->sleep(30);
  EXPECT_EQ(env.nowNs(), now + 30'000'000'000);
  EXPECT_EQ(env.uptimeNs(), uptime);
  EXPECT_EQ(env.processStartNs(), start) << "taken once per process";
  EXPECT_EQ(env.bootSessionUUID(), clocks->bootSessionId());
}

// Pins the whole path, since a coordinator looking elsewhere would not find a queue written here
// before.
TEST(LockInAppEnvironmentTest, TheQueueLivesInTheAppsOwnDataFolder) {
  EXPECT_EQ(LockInAppCoordinator::defaultQueuePath(platform::AppUserFolders::forHome("/home/ada")),
            "/home/ada/.local/share/com.corvanta.QuillmarchMac/lock_in_queue.json");
}

} // namespace
} // namespace qm
