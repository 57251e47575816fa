/*
 * Checks what the engine's status snapshot copies, what it holds back and when two snapshots share
 * one view of the state. Most tests write the engine's fields and buffers directly, or through its
 * queue, and compare the next snapshot with them; the harness gives them a clock and an executor
 * moved by hand, so ages are exact. The last test instead builds an engine on a queue with a
 * thread of its own and polls it from two threads, because it is about the order in which reads
 * and changes are posted.
 */
#include "base/dispatch/Semaphore.h"
#include "base/dispatch/SharedRead.h"
#include "daemon/core/BlockingEngineTestHarness.h"
#include "platform/fakes/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm {
namespace {

using testing::EngineHarness;

constexpr double serverNow = 1740821400; // 2025-03-01T09:30:00Z

// The id is put into the JSON as it is, so it must hold no quote or backslash. The emitted_at is
// the same instant as serverNow.
std::string resume(const std::string &eventId) {
  return R"({"event_id":")" + eventId +
         R"(","task_id":"t","task_title":"Write","emitted_at":"2025-03-01T09:30:00Z"})";
}

struct StatusSnapshotTest : ::testing::Test {
  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine = h.build();

  double mono() const { return engine->clock->monotonicSeconds(); }
  // The anchor pairs serverNow with the monotonic time of the call, so a resume counts as emitted
  // at the moment it is ingested, however far the test has moved the clock. The epoch is passed
  // in, not taken from the engine, so that a test can ingest for another one.
  void ingestResume(const std::string &eventId, std::int64_t epoch) {
    engine->taskResumeBuffer.ingest(resume(eventId), epoch,
                                    ReminderBuffer::ConnectionAnchor{serverNow, mono()}, mono(),
                                    serverNow, 0);
  }
  // Unlike a resume, a depletion is recorded under the engine's epoch of the moment.
  void deplete(const std::string &target) {
    engine->depletionFeedback.record(target, DepletionTargetKind::app, engine->accountEpoch, mono(),
                                     std::nullopt);
  }
  // Takes a snapshot of its own on each call, so the ids are those shown at the clock's present
  // reading.
  std::vector<std::string> resumeIds() {
    std::vector<std::string> ids;
    for (const auto &entry : engine->statusSnapshot().pendingTaskResumes) {
      ids.push_back(entry.eventId);
    }
    return ids;
  }
};

// Two resumes go in, one before the first depleted target and one after it. While targets are
// still being collected just the later resume is held back; once the depletion is shown, both are
// told.
TEST_F(StatusSnapshotTest, AResumeWaitsWhileADepletionOfItsEpochIsStillCollecting) {
  ingestResume("early", 0); // before the depletion started: never held
  h.clocks->advance(0.5);
  deplete("com.a"); // starts 3 s before the check
  h.clocks->advance(0.5);
  deplete("com.b");
  ingestResume("with-depletion", 0); // 2 s before the check
  // Targets 0.5 s apart keep the depletion collecting long after the second resume came, so that
  // resume has already waited 2 s at the first check.
  for (const char *target : {"com.c", "com.d", "com.e"}) {
    h.clocks->advance(0.5);
    deplete(target);
  }
  h.clocks->advance(0.5); // last target 0.5 s ago, started 3 s ago
  EXPECT_EQ(resumeIds(), std::vector<std::string>{"early"});
  EXPECT_TRUE(engine->statusSnapshot().pendingDepletions.empty()) << "still collecting";

  h.clocks->advance(1); // last target 1.5 s old: settled, both are shown
  const auto snapshot = engine->statusSnapshot();
  // The clock has not moved since the snapshot above, so the ids and the depletion belong to the
  // same moment. Reading the resumes there did not use them up.
  EXPECT_EQ(resumeIds(), (std::vector<std::string>{"early", "with-depletion"}));
  // The five targets are told as one depletion.
  EXPECT_EQ(snapshot.pendingDepletions.size(), 1u);
}

// The clock stands still throughout, so nothing is left out for its age: the old resume and the
// rejection are missing because they carry epoch 0 while the engine is at 1.
TEST_F(StatusSnapshotTest, FeedsOfAnotherEpochAreNotReported) {
  ingestResume("old", 0);
  engine->accountEpoch = 1;
  ingestResume("new", 1);
  engine->appRejectionBuffer.record("com.old", 1000, AppRejectionReason::alwaysBlocked,
                                    AppRejectionKind::rejectedOpen, 0, mono());
  EXPECT_EQ(resumeIds(), std::vector<std::string>{"new"});
  EXPECT_TRUE(engine->statusSnapshot().pendingAppRejections.empty());
}

// Gives each field a value that can be told apart, then checks the snapshot field by field. The
// view of the state must also be a copy: a snapshot taken earlier keeps what it showed when the
// engine's state moves on.
TEST_F(StatusSnapshotTest, CopiesTheEngineMomentAndTheOutageRelease) {
  engine->currentState.blockedDomains = {"a.example"};
  engine->currentState.resolvedIPs = {"192.0.2.1"};
  // Set so that its absence from the view below means something.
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
  // The change runs as an engine task and so raises the count of tasks begun, which the view is
  // given along with the state. Written straight from the test thread it would leave that count
  // where it was.
  engine->queue->sync([&] { engine->currentState.blockedDomains.push_back("b.example"); });
  EXPECT_NE(engine->statusSnapshot().state, snapshot.state);
  // The older snapshot still holds the older view, without b.example.
  EXPECT_EQ(snapshot.state->blockedDomains, std::vector<std::string>{"a.example"});
  EXPECT_EQ(snapshot.energy, engine->liveEnergy());
  EXPECT_EQ(snapshot.calendarBlocking, true);
  EXPECT_TRUE(snapshot.authTokenInvalid);
  EXPECT_EQ(snapshot.webMeteringOwner, "daemon");
  // A start and a deadline alone do not make a release: it is not active and has no reason until
  // one is engaged below.
  EXPECT_EQ(snapshot.beaconRelease, (BeaconReleaseStatus{false, 100, 200, std::nullopt}));
  EXPECT_EQ(snapshot.meteredProxyPort, 4321);
  EXPECT_TRUE(snapshot.syncedWebConfig);
  // These two getters make their own trip through the engine queue, outside the snapshot, and must
  // agree with it.
  EXPECT_EQ(engine->meteredProxyBoundPort(), 4321);
  EXPECT_TRUE(engine->hasSyncedWebConfig());

  testing::holdEngagedRelease(*engine);
  snapshot = engine->statusSnapshot();
  EXPECT_TRUE(snapshot.beaconRelease.active);
  EXPECT_EQ(snapshot.beaconRelease.reason, "signed_outage_chain");
}

// Each change of a field the reply reads, as the engine's writers make them:
// whole values, and items changed in place through a reference.
struct StatusFieldChange {
  const char *name;
  // The number differs on each call, so an assignment such as lastSync = n writes a new value
  // every time. The flags ignore it and flip instead.
  std::function<void(BlockingState &, int)> change;
};

// Built on the first call and kept until the program ends, so the reference stays valid. The state
// is not reset between changes, so an entry added here must alter whatever the earlier ones left
// behind, also when it runs again with a higher number.
const std::vector<StatusFieldChange> &statusFieldChanges() {
  static const std::vector<StatusFieldChange> changes = {
      {"should_block", [](BlockingState &s, int) { s.shouldBlock = !s.shouldBlock; }},
      {"blocked_domains",
       [](BlockingState &s, int n) { s.blockedDomains.push_back("d" + std::to_string(n)); }},
      {"a blocked domain in place",
       [](BlockingState &s, int n) {
         // front() needs an item to refer to.
         if (s.blockedDomains.empty()) {
           s.blockedDomains.emplace_back();
         }
         // Changes the text and not the length of the list: a first domain d2 becomes d23 when n
         // is 3. A comparison by size alone would miss it.
         s.blockedDomains.front() += std::to_string(n);
       }},
      {"blocked_apps",
       [](BlockingState &s, int n) { s.blockedApps.push_back("a" + std::to_string(n)); }},
      {"auto_track_domains",
       [](BlockingState &s, int n) { s.autoTrackDomains.push_back("t" + std::to_string(n)); }},
      {"auto_track_apps",
       [](BlockingState &s, int n) { s.autoTrackApps.push_back("t" + std::to_string(n)); }},
      {"last_sync", [](BlockingState &s, int n) { s.lastSync = n; }},
      {"auth_token", [](BlockingState &s, int n) { s.authToken = "token" + std::to_string(n); }},
      {"api_base_url",
       [](BlockingState &s, int n) { s.apiBaseUrl = "https://" + std::to_string(n) + ".test"; }},
      {"stored energy", [](BlockingState &s, int n) { s.energy = n; }},
      {"web_blocking_enabled",
       [](BlockingState &s, int) { s.webBlockingEnabled = !s.webBlockingEnabled; }},
      {"blocked_ips",
       [](BlockingState &s, int n) { s.resolvedIPs.push_back("192.0.2." + std::to_string(n)); }},
      {"metered_ip_prefixes",
       [](BlockingState &s, int n) {
         // Replaces the whole list, so its length stays one from the second run on and just the
         // text differs.
         s.meteredIPPrefixes = BlockingState::List{"198.51.100." + std::to_string(n) + "/32"};
       }},
      {"metered_domains",
       [](BlockingState &s, int n) {
         s.meteredDomains = BlockingState::List{"m" + std::to_string(n) + ".test"};
       }},
      {"block_reason", [](BlockingState &s, int n) { s.blockReason = "r" + std::to_string(n); }},
      {"active_task_title",
       [](BlockingState &s, int n) { s.activeTaskTitle = "task" + std::to_string(n); }},
      {"active_task_earn_rate", [](BlockingState &s, int n) { s.activeTaskEarnRate = n; }},
      {"notify_macos_low_lp",
       [](BlockingState &s, int) { s.notifyMacosLowLp = !s.notifyMacosLowLp; }},
      {"notify_macos_no_lp", [](BlockingState &s, int) { s.notifyMacosNoLp = !s.notifyMacosNoLp; }},
      {"notify_macos_high_lp",
       [](BlockingState &s, int) { s.notifyMacosHighLp = !s.notifyMacosHighLp; }},
      {"notify_macos_auto_track_start",
       [](BlockingState &s, int) { s.notifyMacosAutoTrackStart = !s.notifyMacosAutoTrackStart; }},
      {"notify_macos_auto_track_stop",
       [](BlockingState &s, int) { s.notifyMacosAutoTrackStop = !s.notifyMacosAutoTrackStop; }},
      {"notify_macos_app_blocked",
       [](BlockingState &s, int) {
         // An unset flag counts as true here, so the first run stores false, which differs from
         // unset; later runs flip the stored value.
         s.notifyMacosAppBlocked = !s.notifyMacosAppBlocked.value_or(true);
       }},
      {"low_lp_threshold", [](BlockingState &s, int n) { s.lowLpThreshold = n; }},
      {"high_lp_threshold", [](BlockingState &s, int n) { s.highLpThreshold = 100 + n; }},
      {"auto_track_sessions",
       [](BlockingState &s, int n) {
         // The app is the same each time, so the sessions differ in their id alone.
         s.autoTrackSessions.push_back({.bundleId = "b", .sessionId = std::to_string(n)});
       }},
      {"an auto-track session in place",
       [](BlockingState &s, int n) {
         if (s.autoTrackSessions.empty()) {
           s.autoTrackSessions.emplace_back();
         }
         s.autoTrackSessions.back().budgetEnd = n;
       }},
      {"web_auto_track_sessions",
       [](BlockingState &s, int n) {
         // emplace() puts an empty list in place of the one held, so the result has one session
         // however often this runs, and a repeat shows in the session id alone.
         s.webSessions.emplace().push_back({.domain = "w.test", .sessionId = std::to_string(n)});
       }},
      {"a web session in place",
       [](BlockingState &s, int n) {
         if (!s.webSessions || s.webSessions->empty()) {
           // Makes a list of one default session, so that back() has something to refer to.
           s.webSessions.emplace(1);
         }
         s.webSessions->back().sessionId = std::to_string(n);
       }},
      {"stopped_domains",
       [](BlockingState &s, int n) {
         // As with the web sessions, the list is made anew and holds one item, whose id tells the
         // runs apart.
         s.webStopHolds.emplace().push_back({.domain = "s.test", .id = std::to_string(n)});
       }},
      {"account_deleted_at", [](BlockingState &s, int n) { s.accountDeletedAt = n; }},
  };
  return changes;
}

// Runs every change in the table once for each way of delivery. The view taken before the change
// must differ from the one after it, and the later view must match the engine's state.
TEST_F(StatusSnapshotTest, EveryChangeOfAReadFieldShowsInTheNextSnapshot) {
  // However the change reaches the engine queue: posted, delayed past a
  // read that came after it was posted, or run while the caller waits.
  using Delivery = std::function<void(dispatch::Task change, const std::function<void()> &read)>;
  // Each delivery also decides when the earlier view is read, which has to be before the change
  // runs. Each returns only after the change has run.
  const std::vector<std::pair<const char *, Delivery>> deliveries = {
      {"posted",
       [&](dispatch::Task change, const std::function<void()> &read) {
         read();
         engine->queue->async(std::move(change));
         h.executor.runUntilIdle();
       }},
      {"delayed",
       [&](dispatch::Task change, const std::function<void()> &read) {
         // Posted first and read second: the task is already in the queue but not due for another
         // second, so the read must not count it as done.
         engine->queue->asyncAfter(1, std::move(change));
         read();
         h.executor.advance(1);
       }},
      {"synchronous",
       [&](dispatch::Task change, const std::function<void()> &read) {
         read();
         engine->queue->sync(change);
       }},
  };
  // With 31 changes and 3 deliveries n ends at 93, so the addresses built from it keep a valid
  // last part.
  int n = 0;
  for (const auto &[how, deliver] : deliveries) {
    for (const auto &[name, change] : statusFieldChanges()) {
      SCOPED_TRACE(std::string(how) + ": " + name);
      // Keeps the earlier view alive for the comparison. A view altered in place would make both
      // sides equal and fail the test.
      std::shared_ptr<const BlockingState> before;
      ++n;
      // The closure copies the change but refers to n, which works because the task has run before
      // deliver returns and n is raised again.
      deliver([&, change = change] { change(engine->currentState, n); },
              [&] { before = engine->statusSnapshot().state; });
      const auto after = engine->statusSnapshot().state;
      // Compared by content, not by pointer, since a new view with old values would be no use to
      // the reply.
      EXPECT_FALSE(statusFields(*after) == statusFields(*before)) << "the change shows";
      EXPECT_TRUE(statusFields(*after) == statusFields(engine->currentState));
    }
  }
}

// The views are compared by pointer here: equal fields are not enough, the snapshots must hold the
// same object.
TEST_F(StatusSnapshotTest, TheViewIsSharedWhileTheReadFieldsStayTheSame) {
  const auto first = engine->statusSnapshot().state;
  EXPECT_EQ(engine->statusSnapshot().state, first) << "nothing ran between";
  // This is a task and raises the count of tasks begun, so the pointer stays the same because the
  // fields the reply reads are equal, not because the count stood still.
  engine->queue->sync([&] { engine->currentState.lastSSEEventId = 7; });
  EXPECT_EQ(engine->statusSnapshot().state, first) << "a field the reply does not read";
}

// A status read only reads: no step that follows the engine's tasks (the
// admission record derived again from a large policy) runs after it, and it
// leaves the count of the engine's work as it was, so the next read still
// shares the view.
TEST_F(StatusSnapshotTest, AReadRunsNoEpilogueAndLeavesTheCountOfWorkAsItWas) {
  std::atomic<int> epilogues{0};
  engine->queueWithEpilogue->setEpilogue([&] { ++epilogues; });
  // Taken after the epilogue is set, so that what follows is the reads' doing alone.
  const auto begun = engine->queue->tasksBegun();
  const auto first = engine->statusSnapshot().state;
  // A read with a callback must behave like one without.
  engine->statusSnapshot([] {});
  EXPECT_EQ(epilogues, 0);
  EXPECT_EQ(engine->queue->tasksBegun(), begun);
  // The counter-check: an empty task does run the epilogue, so the zero above did not come from an
  // epilogue that was never attached.
  engine->queue->sync([] {});
  EXPECT_EQ(epilogues, 1) << "a task runs it";
  EXPECT_EQ(engine->statusSnapshot().state, first);
}

// Hands the engine an empty DNS read, so that the result does not depend on the settings of the
// machine the test runs on.
class NoDnsConfig final : public platform::DnsConfig {
public:
  platform::SystemDNSRead readSystemDNS() const override { return {}; }
};

// The engine's queue as the test sees it: counts what is posted to it.
class ObservedQueue final : public dispatch::SerialQueue {
public:
  explicit ObservedQueue(std::shared_ptr<dispatch::SerialQueue> inner) : inner_(std::move(inner)) {}
  const std::string &name() const override { return inner_->name(); }
  void async(dispatch::Task task) override {
    ++posted;
    inner_->async(std::move(task));
  }
  // Passed on uncounted, so the count covers immediate posts only.
  void asyncAfter(double delaySeconds, dispatch::Task task) override {
    inner_->asyncAfter(delaySeconds, std::move(task));
  }
  // Asked of the inner queue, because that is where the tasks run.
  bool isCurrent() const override { return inner_->isCurrent(); }

  // Atomic because the polling threads raise it while the test thread reads it in a loop.
  std::atomic<int> posted{0};

private:
  std::shared_ptr<dispatch::SerialQueue> inner_;
};

// A change the engine acknowledged (posted to its queue) before a status
// poll shows in that poll's reply, even when the poll joins a read that
// another poll posted before the change.
TEST(StatusReadsOnTheEngineQueueTest, AJoinedReadShowsAChangePostedBeforeTheCall) {
  EngineHarness h;
  h.seedState();
  std::shared_ptr<ObservedQueue> observed;
  auto environment = BlockingEngine::Environment::production(
      DaemonMode::dev, h.clocks, std::make_shared<platform::FakeHttpClient>(),
      std::make_shared<NoDnsConfig>());
  environment.statePath = h.statePath;
  environment.log = [](std::string_view) {};
  // The engine asks for its queues by name. The one called queueName is wrapped and kept for the
  // test, the others are returned plain.
  environment.makeSerialQueue = [&observed](const std::string &name) {
    auto queue = dispatch::SerialQueue::create(name);
    if (name != BlockingEngine::queueName) {
      return queue;
    }
    observed = std::make_shared<ObservedQueue>(std::move(queue));
    // The conversion is spelled out because both returns of the lambda must have the same type.
    return std::shared_ptr<dispatch::SerialQueue>(observed);
  };
  auto engine = BlockingEngine::create(
      std::make_shared<testing::FakeSystemClock>(h.clocks),
      std::make_shared<TunnelRegistry>(TunnelRegistry::SocketOps::inert(), std::nullopt,
                                       [](std::string_view) {}),
      std::move(environment));
  ASSERT_TRUE(observed);
  engine->queue->sync([&] { engine->currentState.shouldBlock = false; });
  // The first callable makes the read and reports when it has begun. The second tells whether a
  // read may be shared, which the engine denies while tasks are waiting in its queue.
  dispatch::SharedRead<StatusSnapshot> reads(
      [&](const std::function<void()> &begun) { return engine->statusSnapshot(begun); },
      [&] { return engine->statusReadMayBeShared(); });

  // The engine is busy when the first poll posts its read.
  dispatch::Semaphore busy;
  dispatch::Semaphore release;
  // Holds the engine's thread until release is signalled, so that everything posted meanwhile
  // lines up behind this task.
  engine->queue->async([&] {
    busy.signal();
    release.wait();
  });
  busy.wait();
  // Read once the blocking task is running, so that task is already counted.
  const int before = observed->posted;
  bool firstShows = true;
  std::thread first([&] { firstShows = reads.get()->state->shouldBlock; });
  while (observed->posted == before) {
    std::this_thread::yield();
  }
  // A change is posted and acknowledged, then a second poll comes.
  engine->queue->async([&] { engine->currentState.shouldBlock = true; });
  bool secondShows = false;
  std::thread second([&] { secondShows = reads.get()->state->shouldBlock; });
  // Ends in either case: the second poll joins a waiting read, or it posts one of its own and
  // takes the count past before + 2, which stands for the first read and the change.
  while (reads.waiting() == 0 && observed->posted == before + 2) {
    std::this_thread::yield();
  }
  // Must come before the joins, since both polls wait for the engine that this task holds.
  release.signal();
  first.join();
  second.join();
  EXPECT_FALSE(firstShows) << "the first poll came before the change";
  EXPECT_TRUE(secondShows) << "the second poll came after the change was posted";
}

} // namespace
} // namespace qm
