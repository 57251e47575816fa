// The app's lock-in coordinator over a real queue file, a real defaults file
// and real HTTP to the fake backend, on a manual executor: virtual time, and
// every request runs to its answer on the test's thread. Each test re-runs
// itself inside the sandbox, so its only network is the sandbox's loopback.

#include "app/lock-in/LockInAppCoordinator.h"
#include "app/lock-in/HttpLockInAppTransport.h"
#include "app/lock-in/QueueLockInScheduler.h"
#include "app/shell/LockInUserDefaults.h"
#include "base/dispatch/ManualExecutor.h"
#include "lock-in/FakeLockInSecretStore.h"
#include "lock-in/LockInAccount.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char *innerVariable = "QM_LOCK_IN_APP_TEST_INNER";
constexpr const char *observationsPath = "/tasks/lock-in/observations/";
// Nanoseconds in one second. The clocks and timestamps here count in nanoseconds, so a span in
// seconds is multiplied by this; being 64 bits wide, it also keeps a product such as ten days from
// overflowing an int.
constexpr std::uint64_t s = 1'000'000'000;
// A tmpfs of the sandbox: nothing is left behind.
const fs::path filesDir = "/Library/lock-in-app-test";

// Holds what one test's launches share: the backend, the clocks, the executor and the files under
// filesDir. A test enters the sandbox, returns at once if it is still outside, scripts the
// backend's replies, seeds the queue file, and only then launches and adopts a credential. The
// backend pointer stays null outside the sandbox, so nothing after that early return may run
// there.
class LockInAppCoordinatorSystemTest : public ::testing::Test {
protected:
  // Outside the sandbox: runs this very test inside it and reports its
  // result. Inside: sets `inside` and prepares the fakes.
  void enterSandbox(bool &inside) {
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (inside) {
      backend = std::make_unique<fakes::FakeBackend>();
      backend->on("GET", "/tasks/strict-mode/",
                  fakes::FakeReply::json({{"devices", json::array()}}));
      fs::create_directories(filesDir);
    }
  }

  std::string queuePath() const { return (filesDir / "lock_in_queue.json").string(); }

  // A launch of the app's lock-in side over the files of every launch.
  std::shared_ptr<LockInAppCoordinator> launch() {
    // Assigning here destroys the defaults object of the previous launch, so a test lets go of its
    // old coordinator before it launches again. The path is the same each time.
    userDefaults =
        std::make_unique<platform::JsonFileUserDefaults>((filesDir / "defaults.json").string());
    LockInAppEnvironment env;
    env.nowNs = [this] { return clocks.continuousNs(); };
    env.uptimeNs = [this] { return clocks.uptimeNs(); };
    env.bootSessionUUID = [this] { return clocks.bootSessionId(); };
    // The capture is evaluated once, at launch, so the process start stays put while nowNs moves
    // on with the clock. A later launch gets a later start.
    env.processStartNs = [start = clocks.continuousNs()] { return start; };
    env.log = [this](const std::string &line) { lines.push_back(line); };
    env.mainQueue = main;
    auto coordinator = LockInAppCoordinator::create(
        env, std::make_shared<LockInUserDefaults>(*userDefaults), queuePath(),
        std::make_shared<FakeLockInSecretStore>((filesDir / "secret").string()),
        std::make_shared<HttpLockInAppTransport>(std::make_shared<platform::CurlHttpClient>(),
                                                 executor.makeSerialQueue("http")),
        std::make_shared<QueueLockInScheduler>(main));
    coordinator->apiBaseChanged(backend->baseURL());
    // Runs the start-up work to its end, requests included, so a caller can check what a launch
    // did by itself as soon as this returns.
    executor.runUntilIdle();
    return coordinator;
  }

  // An observation of the current boot, owned by the account whose token is given: the fingerprint
  // ties it to that token. The episode id is random, so two items made at the same instant are
  // still distinct.
  LockInObservation item(std::uint64_t atNs, const std::string &token = "token-a") {
    LockInObservation observation;
    observation.episodeId = LockInObservation::randomEpisodeId();
    observation.control = LockInControl::contentFilter;
    observation.kind = LockInKind::offClose;
    observation.reason = "filter_off";
    observation.bootSessionUUID = *clocks.bootSessionId();
    observation.atNs = atNs;
    observation.deviceId = "device-1";
    observation.account = LockInAccount{LockInAccount::fingerprint(token), std::nullopt};
    observation.awakeMs = 1000;
    return observation;
  }

  // Writes the items through a queue of its own, which is gone before launch opens the same file.
  // A failed assertion leaves only this helper, not the test that called it.
  void seedQueue(const std::vector<LockInObservation> &items) {
    LockInQueue queue(queuePath(), {});
    for (const LockInObservation &observation : items) {
      ASSERT_EQ(queue.enqueue(observation, false), LockInQueue::EnqueueResult::queued);
    }
  }

  // The number of observations in each post, in the order the backend lists the requests.
  std::vector<std::size_t> postedSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto &request : backend->requestsTo(observationsPath)) {
      sizes.push_back(json::parse(request.body)["observations"].size());
    }
    return sizes;
  }

  // Opens the file afresh, so it shows what was persisted rather than what a live coordinator
  // holds in memory.
  std::vector<LockInObservation> queuedOnDisk() const {
    return LockInQueue(queuePath(), {}).items();
  }

  std::unique_ptr<fakes::FakeBackend> backend;
  platform::FakeClocks clocks;
  // Advancing the executor moves the fake clocks too, so timers and timestamps agree. It is
  // declared after the clocks it drives and before the queue made from it, and that order matters
  // at construction.
  dispatch::ManualExecutor executor{[this](double seconds) { clocks.advance(seconds); }};
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::unique_ptr<platform::JsonFileUserDefaults> userDefaults;
  std::vector<std::string> lines;
};

TEST_F(LockInAppCoordinatorSystemTest, OneHundredTwentyItemsGoOutAsFiftyFiftyAndTwenty) {
  bool inside = false;
  enterSandbox(inside);
  if (!inside) {
    return;
  }
  backend->on("POST", observationsPath, fakes::FakeReply::json(json::object()));
  std::vector<LockInObservation> items;
  for (std::uint64_t i = 0; i < 120; ++i) {
    // Times run from 120 ns ago to 1 ns ago, one apart, so each item is distinct in time and none
    // lies in the future.
    items.push_back(item(clocks.continuousNs() - 120 + i));
  }
  seedQueue(items);
  auto coordinator = launch();
  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();

  EXPECT_EQ(postedSizes(), (std::vector<std::size_t>{50, 50, 20}));
  const auto posts = backend->requestsTo(observationsPath);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].header("Authorization"), "Token token-a");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(posts[0].body)["observations"][0]["episode_id"], items[0].episodeId);
  // Two full posts carry items 0 to 99, so index 19 of the third is item 119: the queue went out
  // in order, with nothing skipped.
  EXPECT_EQ(json::parse(posts[2].body)["observations"][19]["episode_id"], items[119].episodeId);
  EXPECT_TRUE(queuedOnDisk().empty());
  EXPECT_EQ(backend->requestsTo("/tasks/strict-mode/").size(), 1u);
}

TEST_F(LockInAppCoordinatorSystemTest, UnauthorizedHoldsPostsUntilANewToken) {
  bool inside = false;
  enterSandbox(inside);
  if (!inside) {
    return;
  }
  backend->respond("POST", observationsPath, [](const fakes::RecordedRequest &request) {
    return request.header("Authorization") == "Token token-b"
               ? fakes::FakeReply::json(json::object())
               : fakes::FakeReply::json({{"detail", "invalid token"}}, 401);
  });
  // One item for each account, so the test can tell which of them a credential releases.
  seedQueue({item(clocks.continuousNs()), item(clocks.continuousNs(), "token-b")});
  auto coordinator = launch();
  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  ASSERT_EQ(backend->requestsTo(observationsPath).size(), 1u);

  // Neither half an hour of virtual time nor an explicit flush may retry a token that was refused.
  executor.advance(1800);
  coordinator->flush();
  executor.runUntilIdle();
  EXPECT_EQ(backend->requestsTo(observationsPath).size(), 1u) << "held";

  coordinator->adoptCredential("token-b", "device-1");
  executor.runUntilIdle();
  const auto posts = backend->requestsTo(observationsPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].header("Authorization"), "Token token-b");
  EXPECT_EQ(queuedOnDisk().size(), 1u) << "token-a's item waits for its token";
}

TEST_F(LockInAppCoordinatorSystemTest, ServiceUnavailableBacksOffThirtyThenSixtySeconds) {
  bool inside = false;
  enterSandbox(inside);
  if (!inside) {
    return;
  }
  // The two 503 replies are used up first, then the standing success answers. Posts are expected
  // at 0, 30 and 90 seconds; each wait is checked one second short and then at the full length.
  backend->enqueue("POST", observationsPath, fakes::FakeReply::json(json::object(), 503));
  backend->enqueue("POST", observationsPath, fakes::FakeReply::json(json::object(), 503));
  backend->on("POST", observationsPath, fakes::FakeReply::json(json::object()));
  seedQueue({item(clocks.continuousNs())});
  auto coordinator = launch();
  coordinator->adoptCredential("token-a", "device-1");
  executor.runUntilIdle();
  ASSERT_EQ(backend->requestsTo(observationsPath).size(), 1u);

  executor.advance(29);
  EXPECT_EQ(backend->requestsTo(observationsPath).size(), 1u);
  executor.advance(1);
  EXPECT_EQ(backend->requestsTo(observationsPath).size(), 2u);
  executor.advance(59);
  EXPECT_EQ(backend->requestsTo(observationsPath).size(), 2u);
  executor.advance(1);
  EXPECT_EQ(backend->requestsTo(observationsPath).size(), 3u);
  EXPECT_TRUE(queuedOnDisk().empty());
  EXPECT_EQ(coordinator->backoffSeconds(), 0);
}

TEST_F(LockInAppCoordinatorSystemTest, ARelaunchRestoresAndFlushesAndDropsWhatIsAWeekOld) {
  bool inside = false;
  enterSandbox(inside);
  if (!inside) {
    return;
  }
  backend->on("POST", observationsPath, fakes::FakeReply::dropped());
  // Ten days on the clock leave room to subtract a week: 864,000 s less 604,800 s is still 259,200
  // s, where a small unsigned value would wrap around.
  clocks.setContinuousNs(10 * 24 * 3600 * s);
  // One nanosecond past seven days, just over the limit.
  const auto tooOld = item(clocks.continuousNs() - 604'800 * s - 1);
  seedQueue({tooOld});
  {
    auto coordinator = launch();
    coordinator->adoptCredential("token-a", "device-1");
    executor.runUntilIdle();
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "dropping queued off_close " + tooOld.episodeId + ": expired") !=
                lines.end());
    // This reading opens an episode. The expired item is already gone, so the single post below is
    // for this one, and the dropped connection leaves it queued.
    coordinator->recordReading(LockInControl::blockingService, LockInReadingState::off, false,
                               std::nullopt, clocks.continuousNs());
    executor.runUntilIdle();
    ASSERT_EQ(backend->requestsTo(observationsPath).size(), 1u) << "the connection drops";
    EXPECT_EQ(queuedOnDisk().size(), 1u);
  }

  backend->on("POST", observationsPath, fakes::FakeReply::json(json::object()));
  // Moves the clocks alone, not the executor's timers, so the second post comes from the relaunch
  // and not from a retry falling due.
  clocks.advance(5);
  // No credential is adopted this time: the relaunch has to post with what the first run stored.
  auto relaunched = launch();
  EXPECT_EQ(relaunched->tracker().open.size(), 1u) << "the open episode survived";
  EXPECT_TRUE(relaunched->vault().stored());
  const auto posts = backend->requestsTo(observationsPath);
  // The backend's record spans both launches: index 0 is the dropped post, index 1 the relaunch's.
  ASSERT_EQ(posts.size(), 2u) << "the relaunch flushed";
  EXPECT_EQ(json::parse(posts[1].body)["observations"][0]["kind"], "off_open");
  EXPECT_TRUE(queuedOnDisk().empty());
}

} // namespace
} // namespace qm
