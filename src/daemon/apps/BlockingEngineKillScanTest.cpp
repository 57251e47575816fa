#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>

#include <algorithm>

namespace qm {
namespace {

using testing::EngineHarness;
using Signals = std::vector<std::pair<std::int32_t, int>>;

constexpr const char *blacklistSuperseded =
    "blacklist kill superseded at execution (latched, release, or the policy inputs changed), "
    "skipping";

class BlockingEngineKillScanTest : public ::testing::Test {
protected:
  void SetUp() override {
    h.seedState([](BlockingState &state) {
      state.shouldBlock = false;
      state.energy = 10;
      state.deviceId = "device-A";
      state.blockedApps = {"game", "com.example.outer"};
      state.autoTrackApps = {"com.example.tracked", "com.example.inner"};
    });
    engine = h.build();
    h.processes->add(10, "/usr/bin/game", 100);
    h.processes->add(11, "/opt/game/game", 110);
    h.processes->add(12, "/usr/bin/other", 120);
    for (const int pid : {10, 11, 12}) {
      h.processes->setUser(pid, personUid);
    }
  }

  // A process of the person's, whose kills are told to uid 1000.
  void addPersonsProcess(std::int32_t pid, std::string exe, std::uint64_t startTime) {
    h.processes->add(pid, std::move(exe), startTime);
    h.processes->setUser(pid, personUid);
  }

  static constexpr std::uint32_t personUid = 1000;

  void dispatchAutoTrack(const std::vector<std::string> &apps) {
    engine->dispatchFencedKillScan(KillDecisionContext::Kind::autoTrack, apps,
                                   "auto-track re-block", KillFence::autoTrackEligibility,
                                   std::nullopt);
  }

  static AutoTrackSessionState session(std::string app, bool closing) {
    AutoTrackSessionState s;
    s.bundleId = std::move(app);
    s.sessionId = "s-" + s.bundleId;
    s.deviceId = "device-A";
    s.openedAt = 1'767'000'000;
    if (closing) {
      s.reblockEpoch = 1'767'000'100;
    }
    return s;
  }

  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine;
};

TEST_F(BlockingEngineKillScanTest, TickKillsListedProcessesAndRecordsOneRejectionPerApp) {
  engine->processTick();
  h.executor.runUntilIdle();
  EXPECT_EQ(h.processes->signalsSent(), (Signals{{10, SIGKILL}, {11, SIGKILL}}));
  EXPECT_TRUE(h.hasLine("AppKillEnforcer[blacklist]: killing game (pid 10, innermost game, exe "
                        "game, user uid 1000)"));
  const auto &entries = engine->appRejectionBuffer.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].app, "game");
  EXPECT_EQ(entries[0].reason, AppRejectionReason::alwaysBlocked);
  EXPECT_EQ(entries[0].kind, AppRejectionKind::rejectedOpen);
  EXPECT_EQ(entries[0].owner, 1000u);
}

// A kill is told to the account whose process it was: the same app killed
// for two accounts is two entries, one each, and a process whose user ids
// differ (run set-user-ID) is told to none.
TEST_F(BlockingEngineKillScanTest, EachKillIsToldToTheAccountWhoseProcessItWas) {
  h.processes->setUser(11, 1002);
  h.processes->add(13, "/usr/bin/game", 130);
  engine->processTick();
  h.executor.runUntilIdle();
  EXPECT_EQ(h.processes->signalsSent(), (Signals{{10, SIGKILL}, {11, SIGKILL}, {13, SIGKILL}}));
  std::vector<std::pair<std::uint32_t, std::string>> told;
  for (const auto &entry : engine->appRejectionBuffer.entries()) {
    told.emplace_back(entry.owner, entry.app);
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told,
            (std::vector<std::pair<std::uint32_t, std::string>>{{1000, "game"}, {1002, "game"}}));
}

// Ticks never pile scans up, and none is lost: the ticks that come while a
// scan is in flight are one scan, run once that scan ends, so what started
// meanwhile waits for no further tick.
TEST_F(BlockingEngineKillScanTest, TicksNeverPileUpScansAndNoneIsLost) {
  engine->processTick();
  engine->processTick(); // the first scan has not run yet
  engine->processTick();
  h.executor.runUntilIdle();
  EXPECT_EQ(h.processes->signalsSent().size(), 4u);
  engine->processTick();
  h.executor.runUntilIdle();
  EXPECT_EQ(h.processes->signalsSent().size(), 6u);
}

TEST_F(BlockingEngineKillScanTest, ChangesBeforeExecutionSupersedeTheScan) {
  struct Case {
    const char *what;
    std::function<void(BlockingEngine &)> change;
  };
  const Case cases[] = {
      {"state update",
       [](BlockingEngine &e) {
         ++e.stateUpdateGeneration;
         e.currentState.blockedApps.clear();
       }},
      {"outage release", [](BlockingEngine &e) { e.beaconReleaseActive = true; }},
      {"deletion latch",
       [](BlockingEngine &e) { e.currentState.accountDeletedAt = 1'767'000'000; }},
      {"committed removal", [](BlockingEngine &e) { e.removalInert = true; }},
  };
  for (const auto &c : cases) {
    EngineHarness local;
    local.seedState([](BlockingState &state) { state.blockedApps = {"game"}; });
    auto e = local.build();
    local.processes->add(10, "/usr/bin/game", 100);
    e->processTick();
    c.change(*e);
    local.executor.runUntilIdle();
    EXPECT_TRUE(local.processes->signalsSent().empty()) << c.what;
    EXPECT_TRUE(local.hasLine(blacklistSuperseded)) << c.what;
  }
}

// A state that moves on while a scan runs drops its kills, and the ticks
// meanwhile were skipped: the state of now is scanned at once, so an app it
// keeps blocked dies without waiting for the next tick, and one it frees
// lives.
TEST_F(BlockingEngineKillScanTest, AScanDroppedByANewerStateIsRunAgainAtOnceUnderIt) {
  struct Case {
    const char *what;
    std::vector<std::string> blockedAfter;
    Signals signals;
  };
  const Case cases[] = {
      {"still blocked", {"game"}, {{10, SIGKILL}}},
      {"another app blocked", {"other"}, {{12, SIGKILL}}},
      {"nothing blocked", {}, {}},
  };
  for (const auto &c : cases) {
    EngineHarness local;
    local.seedState([](BlockingState &state) { state.blockedApps = {"game"}; });
    auto e = local.build();
    local.processes->add(10, "/usr/bin/game", 100);
    local.processes->add(12, "/usr/bin/other", 120);
    e->processTick();
    ++e->stateUpdateGeneration;
    e->currentState.blockedApps = c.blockedAfter;
    local.executor.runUntilIdle();
    EXPECT_TRUE(local.hasLine(blacklistSuperseded)) << c.what;
    EXPECT_EQ(local.processes->signalsSent(), c.signals) << c.what;
  }
}

TEST_F(BlockingEngineKillScanTest, NoScanWhileReleasedAndNoFeedbackForAnotherAccount) {
  testing::holdEngagedRelease(*engine);
  engine->processTick();
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.processes->signalsSent().empty());
  EXPECT_FALSE(h.hasLine(blacklistSuperseded));

  testing::dropEngagedRelease(*engine);
  engine->processTick();
  ++engine->accountEpoch;
  h.executor.runUntilIdle();
  EXPECT_EQ(h.processes->signalsSent().size(), 2u);
  EXPECT_TRUE(engine->appRejectionBuffer.entries().empty());
}

TEST_F(BlockingEngineKillScanTest, AutoTrackScanSurvivesChangesThatLeaveTheAppsInputsAlone) {
  h.bundles->addApp("/Applications/Tracked.app", "com.example.tracked");
  addPersonsProcess(20, "/Applications/Tracked.app/Contents/MacOS/tracked", 200);
  engine->currentState.shouldBlock = true;
  engine->currentState.blockReason = "daily_cap";
  engine->currentState.autoTrackSessions = {session("com.example.tracked", true)};
  dispatchAutoTrack({"com.example.tracked"});

  ++engine->stateUpdateGeneration;
  engine->currentState.autoTrackSessions[0].closeConfirmed = true;
  engine->currentState.autoTrackSessions.push_back(session("com.example.other", false));
  h.executor.runUntilIdle();

  EXPECT_EQ(h.processes->signalsSent(), (Signals{{20, SIGKILL}}));
  const auto &entries = engine->appRejectionBuffer.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].app, "com.example.tracked");
  EXPECT_EQ(entries[0].reason, AppRejectionReason::dailyCap);
  EXPECT_EQ(entries[0].kind, AppRejectionKind::sessionEnded);
}

TEST_F(BlockingEngineKillScanTest, AutoTrackScanStopsForASessionOpenedMeanwhile) {
  h.bundles->addApp("/Applications/Tracked.app", "com.example.tracked");
  addPersonsProcess(20, "/Applications/Tracked.app/Contents/MacOS/tracked", 200);
  dispatchAutoTrack({"com.example.tracked"});
  engine->currentState.autoTrackSessions = {session("com.example.tracked", false)};
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.processes->signalsSent().empty());
  EXPECT_TRUE(h.hasLine("auto-track re-block kill superseded at execution"));
}

TEST_F(BlockingEngineKillScanTest, AShadowOnlyAppDiesOnlyWithItsHardBlockedCompanion) {
  h.bundles->addApp("/Applications/Outer.app", "com.example.outer");
  h.bundles->addApp("/Applications/Outer.app/Contents/Inner.app", "com.example.inner");
  h.bundles->addApp("/Applications/Inner.app", "com.example.inner");
  addPersonsProcess(20, "/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/inner", 200);
  addPersonsProcess(21, "/Applications/Inner.app/Contents/MacOS/inner", 210);
  engine->autoTrackLastChains = {{"com.example.inner", "com.example.outer"}};
  EXPECT_EQ(engine->autoTrackShadowing().shadowOnly, (std::set<std::string>{"com.example.inner"}));

  dispatchAutoTrack({"com.example.inner"});
  h.executor.runUntilIdle();
  EXPECT_EQ(h.processes->signalsSent(), (Signals{{20, SIGKILL}}));
  const auto &entries = engine->appRejectionBuffer.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].app, "com.example.outer");
  EXPECT_EQ(entries[0].reason, AppRejectionReason::alwaysBlocked);
}

TEST_F(BlockingEngineKillScanTest, AnOpenFailureRecordsItsOwnReason) {
  h.bundles->addApp("/Applications/Tracked.app", "com.example.tracked");
  addPersonsProcess(20, "/Applications/Tracked.app/Contents/MacOS/tracked", 200);
  engine->dispatchFencedKillScan(KillDecisionContext::Kind::autoTrack, {"com.example.tracked"},
                                 "auto-track open-failure", KillFence::autoTrackEligibility,
                                 AppRejectionReason::coinsDepleted);
  h.executor.runUntilIdle();
  EXPECT_EQ(h.processes->signalsSent(), (Signals{{20, SIGKILL}}));
  ASSERT_EQ(engine->appRejectionBuffer.entries().size(), 1u);
  EXPECT_EQ(engine->appRejectionBuffer.entries()[0].reason, AppRejectionReason::coinsDepleted);
}

// A serial queue whose work waits until the test lets it run: what a scan
// reads there is still to be read.
class HeldSerialQueue final : public dispatch::SerialQueue {
public:
  explicit HeldSerialQueue(std::string name) : name_(std::move(name)) {}
  const std::string &name() const override { return name_; }
  void async(dispatch::Task task) override { held_.push_back(std::move(task)); }
  void asyncAfter(double, dispatch::Task task) override { held_.push_back(std::move(task)); }
  bool isCurrent() const override { return false; }
  std::size_t held() const { return held_.size(); }
  // Runs what waits, and what that posts here.
  void release() {
    while (!held_.empty()) {
      auto task = std::move(held_.front());
      held_.erase(held_.begin());
      task();
    }
  }

private:
  std::string name_;
  std::vector<dispatch::Task> held_;
};

// Account 1001's mapper maps files of the listed program's size, which
// only reads can tell from it, among them a copy of it; the reads of the
// scans wait until the test lets them run.
class BlockingEngineKillScanReadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    h.queues[BlockingEngine::contentQueueName] = reads;
    h.seedState([](BlockingState &state) {
      state.shouldBlock = false;
      state.energy = 10;
      state.deviceId = "device-A";
      state.blockedApps = {"game"};
      state.autoTrackApps = {"com.example.tracked"};
    });
    h.bundles->addDesktopEntryProgram("game", "/opt/game/bin/game");
    h.bundles->putProgram("/opt/game/bin/game", 5000, "game-digest", /*rootOwned=*/true);
    engine = h.build();
    h.processes->add(mapper, "/usr/bin/python3", 200);
    h.processes->setRunningFile(mapper, {1, 10, 7000, 1, 0}, "python-digest");
    h.processes->setUser(mapper, 1001);
    for (int i = 0; i < 50; ++i) {
      h.processes->addMappedFile(mapper,
                                 {1, 1000 + static_cast<std::uint64_t>(i), 5000, 1, 1001},
                                 "decoy-" + std::to_string(i));
    }
    h.processes->addMappedFile(mapper, {1, 999'999, 5000, 1, 1001}, "game-digest");
  }

  // The listed app run by its name.
  void plain(std::int32_t pid, std::uint32_t uid) {
    h.processes->add(pid, "/usr/bin/game", static_cast<std::uint64_t>(pid) * 10);
    h.processes->setUser(pid, uid);
  }
  // Runs what was posted, the processes signalled gone.
  void settle() {
    const std::size_t before = h.processes->signalsSent().size();
    h.executor.runUntilIdle();
    const auto sent = h.processes->signalsSent();
    for (auto at = sent.begin() + static_cast<std::ptrdiff_t>(before); at != sent.end(); ++at) {
      h.processes->remove(at->first);
    }
  }
  void tick() {
    engine->processTick();
    settle();
  }
  bool signalled(std::int32_t pid) const {
    const auto sent = h.processes->signalsSent();
    return std::ranges::any_of(sent, [&](const auto &one) { return one.first == pid; });
  }

  static constexpr std::int32_t mapper = 20;
  EngineHarness h;
  const std::shared_ptr<HeldSerialQueue> reads =
      std::make_shared<HeldSerialQueue>(BlockingEngine::contentQueueName);
  std::shared_ptr<BlockingEngine> engine;
};

// While each account runs the listed app by its name, each is killed before
// any file is read, and one started while the first scan's reads still wait
// is killed by the next tick's scan all the same, as is a metered app whose
// budget ran out.
TEST_F(BlockingEngineKillScanReadsTest, PlainKillsOfEveryAccountWaitForNoContentRead) {
  plain(30, 1001);
  plain(40, 1002);

  tick();
  EXPECT_EQ(h.processes->signalsSent(), (Signals{{30, SIGKILL}, {40, SIGKILL}}));
  EXPECT_EQ(h.processes->runningFileHashes(), 0);
  EXPECT_GT(reads->held(), 0u);

  plain(50, 1002);
  tick();
  EXPECT_EQ(h.processes->signalsSent(), (Signals{{30, SIGKILL}, {40, SIGKILL}, {50, SIGKILL}}));
  EXPECT_EQ(h.processes->runningFileHashes(), 0);

  // A metered app whose budget ran out goes as soon, known by its folder.
  h.bundles->addApp("/Applications/Tracked.app", "com.example.tracked");
  h.processes->add(60, "/Applications/Tracked.app/Contents/MacOS/tracked", 600);
  h.processes->setUser(60, 1002);
  AutoTrackSessionState ended;
  ended.bundleId = "com.example.tracked";
  ended.sessionId = "s-tracked";
  ended.deviceId = "device-A";
  ended.openedAt = 1'767'000'000;
  ended.reblockEpoch = 1'767'000'100;
  engine->currentState.autoTrackSessions = {ended};
  engine->dispatchFencedKillScan(KillDecisionContext::Kind::autoTrack, {"com.example.tracked"},
                                 "auto-track re-block", KillFence::autoTrackEligibility,
                                 std::nullopt);
  settle();
  EXPECT_EQ(h.processes->signalsSent().back(), (std::pair<std::int32_t, int>{60, SIGKILL}));
  EXPECT_EQ(h.processes->runningFileHashes(), 0);

  // Read in the end: the mapper is judged by its copy of the game.
  for (int scan = 0; scan < 5 && h.processes->signalsSent().back().first != mapper; ++scan) {
    reads->release();
    settle();
    tick();
  }
  EXPECT_GT(h.processes->runningFileHashes(), 0);
  EXPECT_EQ(h.processes->signalsSent().back(), (std::pair<std::int32_t, int>{mapper, SIGKILL}));
}

// A copy started while a scan's reads kept the next scan from reading is
// read as soon as they end, without waiting for a tick more.
TEST_F(BlockingEngineKillScanReadsTest, ACopyStartedWhileReadsWaitIsReadOnceTheyEnd) {
  tick();
  ASSERT_GT(reads->held(), 0u);
  constexpr std::int32_t copy = 70;
  h.processes->add(copy, "/home/qmother/copy", 700);
  h.processes->setRunningFile(copy, {1, 700, 5000, 1, 1002}, "game-digest");
  h.processes->setUser(copy, 1002);
  tick();
  EXPECT_FALSE(signalled(copy));
  for (int round = 0; round < 3 && !signalled(copy); ++round) {
    reads->release();
    settle();
  }
  EXPECT_TRUE(signalled(copy));
}

} // namespace
} // namespace qm
