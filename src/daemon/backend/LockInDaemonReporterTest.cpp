/*
 * Drives the reporter through its ticks and start-up findings on virtual time and checks what it
 * posts, stores, logs and reports. The fixture supplies an environment whose closures read fixture
 * members, so a test can change the credential, the filter health or the transport between ticks.
 * Most tests post to a scripted in-memory transport; one goes through the real HTTP client to a
 * local backend. Files live in a temporary directory and are read back through fresh objects,
 * which shows what a restarted daemon would find. A reporter loads its files when created, so
 * tests must write queue or marker files before that.
 */
#include "daemon/backend/LockInDaemonReporter.h"

#include "base/dispatch/ManualExecutor.h"
#include "base/files/AtomicFile.h"
#include "daemon/backend/BackendSync.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/linux/CurlHttpClient.h"
#include "support/FakeBackend.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

using fakes::FakeBackend;
using fakes::FakeReply;
using LeaseHoleProbe::Finding;

constexpr std::uint64_t sec = 1'000'000'000ULL;
// Spelled out again rather than taken from the class, so that a changed endpoint there fails the
// tests.
constexpr const char *heartbeatPath = "/tasks/lock-in/heartbeat/";
constexpr const char *observationsPath = "/tasks/lock-in/observations/";
// Distinctive enough to search for: mentionsToken looks for it in the collected log and report
// lines.
const std::string token = "tok-secret-A";
const std::string deviceId = "dev-1";

// Answers each post with the next scripted status of its path (nullopt: no
// HTTP answer), else the standing one, and keeps every request.
class FakeTransport : public LockInTransport {
public:
  struct Request {
    std::string path;
    json::Json body;
    std::string token;
  };

  BackendResult<Answer> removalRequest(const std::string &method, const std::string &path,
                                       const std::optional<json::Json> &body,
                                       const std::string &bearer) override {
    EXPECT_EQ(method, "POST");
    requests.push_back({path, body.value_or(json::Json()), bearer});
    // The order of choice is a scripted status, then the standing one, then 200. A test that sets
    // up nothing therefore has every post accepted.
    std::optional<int> status = standing.count(path) ? standing[path] : 200;
    if (auto &queued = scripted[path]; !queued.empty()) {
      status = queued.front();
      queued.pop_front();
    }
    if (!status) {
      // A nullopt status turns into a connection error, the case in which the reporter gets no
      // HTTP status at all.
      return BackendError{platform::HttpError{platform::HttpError::Kind::cannotConnect, "down"}};
    }
    return Answer{"{}", *status};
  }

  // Returns copies in sending order, so the result stays usable after a test clears requests.
  std::vector<Request> to(const std::string &path) const {
    std::vector<Request> out;
    for (const Request &request : requests) {
      if (request.path == path) {
        out.push_back(request);
      }
    }
    return out;
  }

  std::map<std::string, std::optional<int>> standing;
  std::map<std::string, std::deque<std::optional<int>>> scripted;
  std::vector<Request> requests;
};

class LockInDaemonReporterTest : public ::testing::Test {
protected:
  // Removed after every other member has ended.
  testing::TempDir temp_;

  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir = temp_.path().string();
    // Late enough in the boot that week-old items can exist.
    clocks.setContinuousNs(800'000 * sec);
    boot = *clocks.bootSessionId();
    // No user id by default, so items and markers match by token alone until a test sets one.
    snapshot.credential = LockInCredential{token, deviceId, std::nullopt};
    snapshot.enforcing = true;
  }

  std::string queuePath() const { return dir + "/lock_in_queue.json"; }
  std::string markerPath() const { return dir + "/lock_in_lease_missing.json"; }

  // The paths and the process start are copied when this is called; the other inputs are read
  // through this at each use. Changing snapshot or replacing transport therefore affects a
  // reporter that already exists.
  LockInDaemonReporter::Env env() {
    LockInDaemonReporter::Env e;
    e.queuePath = queuePath();
    e.leaseMissingPath = markerPath();
    e.transport = [this] { return transport; };
    e.snapshot = [this] { return snapshot; };
    e.filterHealth = [this] { return filterHealth; };
    e.nowNs = [this] { return clocks.continuousNs(); };
    e.bootSessionUUID = [this] { return clocks.bootSessionId(); };
    e.processStartNs = processStartNs;
    e.log = [this](const std::string &line) { logs.push_back(line); };
    e.report = [this](const std::string &line) { reports.push_back(line); };
    // Timers on this queue wait for executor.advance, so no test sleeps.
    e.queue = executor.makeSerialQueue(LockInDaemonReporter::queueName);
    return e;
  }

  std::shared_ptr<LockInDaemonReporter> makeReporter() {
    return LockInDaemonReporter::create(env());
  }

  // Runs one tick directly, without start() or the 20 s delay. The clock does not move unless the
  // test advances it.
  void tick(LockInDaemonReporter &reporter) {
    reporter.queue()->sync([&] { reporter.tickOnQueue(); });
  }

  // An item that the default credential may send: same boot, device and token, with the user id
  // unknown. Tests alter single fields to make it unsendable.
  LockInObservation off(std::string id, std::uint64_t atNs, LockInKind kind = LockInKind::offOpen) {
    LockInObservation o;
    o.episodeId = std::move(id);
    o.kind = kind;
    o.reason = "test";
    o.bootSessionUUID = boot;
    o.atNs = atNs;
    o.deviceId = deviceId;
    o.account = LockInAccount{LockInAccount::fingerprint(token), std::nullopt};
    return o;
  }

  // Writes the file through a separate queue object. A reporter that already exists would not
  // notice these items.
  void seedQueue(const std::vector<LockInObservation> &items) {
    LockInQueue seed(queuePath(), {});
    for (const LockInObservation &item : items) {
      ASSERT_EQ(seed.enqueue(item, false), LockInQueue::EnqueueResult::queued);
    }
  }

  // Reads the file anew, so it shows what was saved rather than what a reporter holds in memory.
  std::vector<std::string> queuedIds() {
    std::vector<std::string> ids;
    const LockInQueue queue(queuePath(), {});
    for (const LockInObservation &item : queue.items()) {
      ids.push_back(item.episodeId);
    }
    return ids;
  }

  // Fits flush posts only: "on" items are sent without an episode_id, and at() would throw on
  // them.
  static std::vector<std::string> postedIds(const FakeTransport::Request &request) {
    std::vector<std::string> ids;
    for (const json::Json &item : request.body.at("observations")) {
      ids.push_back(item.at("episode_id").get<std::string>());
    }
    return ids;
  }

  bool mentionsToken() const {
    for (const auto *lines : {&logs, &reports}) {
      for (const std::string &line : *lines) {
        if (line.find(token) != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }

  std::string dir;
  platform::FakeClocks clocks;
  // Moving the executor's time moves the fake clock too, so timers and nowNs agree. advance(20)
  // both fires the first tick and makes a queued item 20 s older.
  dispatch::ManualExecutor executor{[this](double seconds) { clocks.advance(seconds); }};
  std::string boot;
  // 1000 s before the fixture's clock, so a heartbeat at the first timed tick reports a process
  // age of 1,020,000 ms.
  std::uint64_t processStartNs = 799'000 * sec;
  LockInDaemonReporter::Snapshot snapshot;
  std::optional<LockInDaemonReporter::FilterHealth> filterHealth;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::vector<std::string> logs;
  std::vector<std::string> reports;
};

// Over real HTTP on 127.0.0.1 and on virtual time: ticks at 20 s and then
// every 300 s, each flushing the queue, then a heartbeat and "on" items.
TEST_F(LockInDaemonReporterTest, TicksOnScheduleAgainstTheBackend) {
  FakeBackend backend;
  backend.on("POST", heartbeatPath, FakeReply::json(nlohmann::json::object()));
  backend.on("POST", observationsPath, FakeReply::json(nlohmann::json::object()));
  auto http = std::make_shared<platform::CurlHttpClient>();
  std::vector<std::string> clientLines;
  LockInDaemonReporter::Env e = env();
  e.transport = [&]() -> std::shared_ptr<LockInTransport> {
    // Built per tick as in production. The client's own log lines are collected as well, because
    // they must not contain the token either.
    return std::make_shared<BackendSync>(
        backend.baseURL(), http, BackendSync::Limits{5, 10},
        [&](std::string_view line) { clientLines.emplace_back(line); });
  };
  seedQueue({off("e-1", clocks.continuousNs() - 60 * sec)});
  auto reporter = LockInDaemonReporter::create(std::move(e));
  reporter->start();
  // The second call has to be without effect; another set of timers would add requests to the
  // exact counts below.
  reporter->start();

  executor.advance(19.9);
  EXPECT_TRUE(backend.requests().empty());
  executor.advance(0.1);
  const std::uint64_t firstTickNs = clocks.continuousNs();

  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The queued item first, without its boot id.
  EXPECT_EQ(requests[0].path, observationsPath);
  EXPECT_EQ(requests[0].header("Authorization"), "Token " + token);
  const auto flush = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(flush.at("device_id"), deviceId);
  EXPECT_EQ(flush.at("reporter"), "daemon");
  ASSERT_EQ(flush.at("observations").size(), 1u);
  EXPECT_EQ(flush.at("observations")[0].at("episode_id"), "e-1");
  // 60 s old when seeded, plus the 20 s until the first tick.
  EXPECT_EQ(flush.at("observations")[0].at("age_ms"), 80'000);
  EXPECT_FALSE(flush.at("observations")[0].contains("boot_session_uuid"));

  EXPECT_EQ(requests[1].path, heartbeatPath);
  // Compares the whole object, so an extra or missing member fails too.
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            (nlohmann::json{{"device_id", deviceId},
                            {"boot_session_uuid", boot},
                            {"process_start_age_ms", (firstTickNs - processStartNs) / 1'000'000},
                            {"lease_missing", false}}));

  EXPECT_EQ(requests[2].path, observationsPath);
  const auto on = nlohmann::json::parse(requests[2].body);
  // Without filter health there is a single item. Its age is 0 because virtual time stands still
  // during the requests, and it carries its boot id, unlike the flushed item.
  EXPECT_EQ(on.at("observations"), (nlohmann::json::array({{{"control", "blocking_service"},
                                                            {"kind", "on"},
                                                            {"age_ms", 0},
                                                            {"boot_session_uuid", boot}}})));
  EXPECT_TRUE(queuedIds().empty());

  // Then every 300 s: heartbeat and "on" only, the queue being empty.
  executor.advance(299.9);
  EXPECT_EQ(backend.requestsTo(heartbeatPath).size(), 1u);
  executor.advance(0.1);
  EXPECT_EQ(backend.requestsTo(heartbeatPath).size(), 2u);
  executor.advance(300);
  EXPECT_EQ(backend.requestsTo(heartbeatPath).size(), 3u);
  // One flush and three "on" posts, one for each tick.
  EXPECT_EQ(backend.requestsTo(observationsPath).size(), 4u);
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(mentionsToken());
  for (const std::string &line : clientLines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

// With enforcing false a tick ends after the flush, so no heartbeat and no "on" observations
// follow.
TEST_F(LockInDaemonReporterTest, AfterARemovalCommitOnlyTheFlushIsSent) {
  seedQueue({off("e-1", clocks.continuousNs() - sec)});
  snapshot.enforcing = false;
  auto reporter = makeReporter();
  reporter->start();
  // Covers the ticks at 20 s and 320 s. The first empties the queue and the second has nothing to
  // post, which leaves one request in all.
  executor.advance(20 + 300);

  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(transport->requests[0].path, observationsPath);
  EXPECT_EQ(postedIds(transport->requests[0]), std::vector<std::string>{"e-1"});
}

// Each item differs from a sendable one in a single respect, so its fate shows the rule for that
// respect: sent, dropped with a logged reason, or kept for another credential.
TEST_F(LockInDaemonReporterTest, FlushSortsQueuedItems) {
  const std::uint64_t now = clocks.continuousNs();
  // The age limit in seconds. The fixture's clock stands at 800,000 s, so subtracting a week does
  // not go below 0.
  const std::uint64_t week = 604'800 * sec;
  snapshot.credential->userId = "u-1";
  auto item = [&](std::string id, auto change) {
    LockInObservation o = off(std::move(id), now - sec);
    change(o);
    return o;
  };
  // The limit is inclusive: an item exactly a week old is sent, and one a single nanosecond older
  // is dropped. Items made with the current token start without a user id and learn "u-1" before
  // the selection.
  seedQueue({
      item("sent", [](auto &) {}),
      item("other-boot", [](auto &o) { o.bootSessionUUID = "previous"; }),
      item("expired", [&](auto &o) { o.atNs = now - week - 1; }),
      item("week-old", [&](auto &o) { o.atNs = now - week; }),
      item("from-the-future", [&](auto &o) { o.atNs = now + sec; }),
      item("other-account", [](auto &o) { o.account.userId = "u-2"; }),
      item("old-token-same-user",
           [](auto &o) {
             o.account = LockInAccount{LockInAccount::fingerprint("old"), "u-1"};
           }),
      item("old-token-unknown-user",
           [](auto &o) {
             o.account = LockInAccount{LockInAccount::fingerprint("old"), {}};
           }),
      item("other-device", [](auto &o) { o.deviceId = "dev-2"; }),
  });
  auto reporter = makeReporter();
  tick(*reporter);

  ASSERT_FALSE(transport->to(observationsPath).empty());
  // An item dated ahead of the clock is still sent, and an old token is no obstacle when the user
  // id matches.
  EXPECT_EQ(
      postedIds(transport->to(observationsPath)[0]),
      (std::vector<std::string>{"sent", "week-old", "from-the-future", "old-token-same-user"}));
  // These two may yet match a later credential, one through its token and the other through its
  // device, so they stay in the file.
  EXPECT_EQ(queuedIds(), (std::vector<std::string>{"old-token-unknown-user", "other-device"}));
  // Drops are ordinary log lines, not reports, and the items that were merely kept are not
  // mentioned.
  EXPECT_EQ(logs,
            (std::vector<std::string>{"dropping queued off_open other-boot: other_boot",
                                      "dropping queued off_open expired: expired",
                                      "dropping queued off_open other-account: other_account"}));
}

// Selection stops at fifty items, and the rest wait for later ticks.
TEST_F(LockInDaemonReporterTest, FlushPostsAtMostFiftyPerTick) {
  std::vector<LockInObservation> items;
  for (int i = 0; i < 120; ++i) {
    items.push_back(off("e-" + std::to_string(i), clocks.continuousNs()));
  }
  seedQueue(items);
  // Leaves only the flush, so each tick makes exactly one request to count.
  snapshot.enforcing = false;
  auto reporter = makeReporter();

  // 120 items leave as 50, 50 and 20. A successful post sets no waiting time, so the next tick can
  // flush without the clock moving.
  for (const std::size_t expected : {50u, 50u, 20u}) {
    transport->requests.clear();
    tick(*reporter);
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].body.at("observations").size(), expected);
  }
  EXPECT_TRUE(queuedIds().empty());
}

// The item is queued with a token fingerprint but no user id; the credential with the same
// fingerprint supplies it.
TEST_F(LockInDaemonReporterTest, QueuedItemsLearnTheUserIdOfTheirToken) {
  seedQueue({off("e-1", clocks.continuousNs())});
  snapshot.credential->userId = "u-1";
  // A failing server keeps the item queued. After a success there would be nothing left in the
  // file to inspect.
  transport->standing[observationsPath] = 503;
  auto reporter = makeReporter();
  tick(*reporter);

  const auto items = LockInQueue(queuePath(), {}).items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].account.userId, "u-1");
}

// What the answer to a flush does to the queue, the back-off and the hold.
TEST_F(LockInDaemonReporterTest, FlushAnswersFollowTheSendPolicy) {
  struct Case {
    std::optional<int> status;
    bool itemStays;
    std::vector<std::string> reports;
    bool holds; // nothing at all is sent at the next tick
  };
  const std::vector<Case> cases = {
      {200, false, {}, false},
      {204, false, {}, false},
      {422, false, {"observations rejected by the server; dropping 1 item(s)"}, false},
      {401, true, {}, true},
      {403, true, {}, true},
      {500, true, {}, false},
      {429, true, {}, false},
      {std::nullopt, true, {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : "no answer");
    // Cases with itemStays leave their item in the file, which would add to the next case's count.
    std::filesystem::remove(queuePath());
    seedQueue({off("e-1", clocks.continuousNs())});
    transport = std::make_shared<FakeTransport>();
    // Only the first observations post, the flush, gets this status. The "on" post after it falls
    // back to 200, so the outcome comes from the flush alone.
    transport->scripted[observationsPath] = {c.status};
    reports.clear();
    logs.clear();
    auto reporter = makeReporter();
    tick(*reporter);

    EXPECT_EQ(queuedIds().size(), c.itemStays ? 1u : 0u);
    EXPECT_EQ(reports, c.reports);
    // A refused credential sends no heartbeat in the same tick.
    EXPECT_EQ(transport->to(heartbeatPath).size(), c.holds ? 0u : 1u);
    // The single log line is the notice that the credential was refused.
    EXPECT_EQ(logs.size(), c.holds ? 1u : 0u);

    // One second later even a flush in back-off lets the heartbeat through, so an empty list can
    // only come from a hold.
    transport->requests.clear();
    executor.advance(1);
    tick(*reporter);
    EXPECT_EQ(transport->requests.empty(), c.holds);
  }
}

// While the server keeps failing, ticks that come before the wait is over must not post.
TEST_F(LockInDaemonReporterTest, FlushBacksOffUntilASuccess) {
  seedQueue({off("e-1", clocks.continuousNs())});
  snapshot.enforcing = false;
  transport->standing[observationsPath] = 500;
  auto reporter = makeReporter();

  tick(*reporter);
  ASSERT_EQ(transport->requests.size(), 1u);
  // The wait doubles from 30 s and is capped: twice 1920 would be 3840, but 3600 is used, and it
  // stays there. Each round ticks 1 ms early, expecting silence, and then exactly on time,
  // expecting one post.
  for (const double delay : {30, 60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    SCOPED_TRACE(delay);
    transport->requests.clear();
    executor.advance(delay - 0.001);
    tick(*reporter);
    EXPECT_TRUE(transport->requests.empty());
    executor.advance(0.001);
    tick(*reporter);
    EXPECT_EQ(transport->requests.size(), 1u);
  }

  // A success resets the back-off: the next failure waits 30 s again.
  transport->scripted[observationsPath] = {200};
  executor.advance(3600);
  tick(*reporter);
  EXPECT_TRUE(queuedIds().empty());
  seedQueue({off("e-2", clocks.continuousNs())});
  reporter = makeReporter();
  tick(*reporter); // 500
  transport->requests.clear();
  executor.advance(30);
  tick(*reporter);
  EXPECT_EQ(transport->requests.size(), 1u);
}

// Refusal is remembered per token: the same one stays silent for 3600 s, and a different one may
// send at once.
TEST_F(LockInDaemonReporterTest, HeartbeatRefusalHoldsTheTokenForAnHour) {
  transport->scripted[heartbeatPath] = {401};
  auto reporter = makeReporter();
  tick(*reporter);
  EXPECT_EQ(transport->requests.size(), 1u); // no "on" after a refusal
  EXPECT_EQ(logs, std::vector<std::string>{"credential refused; holding until it changes"});

  transport->requests.clear();
  // One second short of the hour the hold still applies; the further second below reaches the
  // limit, which already counts as over.
  executor.advance(3599);
  tick(*reporter);
  EXPECT_TRUE(transport->requests.empty());

  executor.advance(1);
  tick(*reporter);
  EXPECT_EQ(transport->to(heartbeatPath).size(), 1u);

  // A new token ends a hold at once.
  transport->scripted[heartbeatPath] = {403};
  // Starts a new hold with the 403. The clock is not advanced afterwards, so the next request can
  // only be due to the changed token.
  tick(*reporter);
  transport->requests.clear();
  snapshot.credential->token = "tok-B";
  tick(*reporter);
  ASSERT_EQ(transport->to(heartbeatPath).size(), 1u);
  EXPECT_EQ(transport->to(heartbeatPath)[0].token, "tok-B");
  EXPECT_FALSE(mentionsToken());
}

// Only a refused credential stops the "on" post. A rejection, a server error or no answer at all
// lets it go ahead.
TEST_F(LockInDaemonReporterTest, HeartbeatAnswers) {
  struct Case {
    std::optional<int> status;
    std::vector<std::string> reports;
    bool sendsOn;
  };
  const std::vector<Case> cases = {
      {200, {}, true},  {400, {"heartbeat rejected by the server (HTTP 400)"}, true},
      {500, {}, true},  {std::nullopt, {}, true},
      {401, {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : "no answer");
    transport = std::make_shared<FakeTransport>();
    transport->standing[heartbeatPath] = c.status;
    reports.clear();
    // A new reporter for each case, so neither a hold nor the list of statuses already reported
    // carries over.
    auto reporter = makeReporter();
    tick(*reporter);
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(transport->to(observationsPath).size(), c.sendsOn ? 1u : 0u);
  }
}

TEST_F(LockInDaemonReporterTest, RejectedHeartbeatsAreReportedOncePerStatus) {
  // The last 400 comes after a different status and still must not be reported again: all the
  // statuses seen are remembered, not just the latest.
  transport->scripted[heartbeatPath] = {400, 400, 410, 400};
  auto reporter = makeReporter();
  for (int i = 0; i < 4; ++i) {
    tick(*reporter);
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"heartbeat rejected by the server (HTTP 400)",
                                               "heartbeat rejected by the server (HTTP 410)"}));
}

// The filter item is added only for the exact state "on"; its age comes from the health report,
// while the blocking-service item is always of this moment.
TEST_F(LockInDaemonReporterTest, OnObservationsCarryTheFilterHealth) {
  struct Case {
    std::optional<LockInDaemonReporter::FilterHealth> health;
    std::vector<std::int64_t> ages; // per item: blocking service, then filter
  };
  // "On" with a capital does not count. An age of -5 is treated as 0, and INT64_MAX is floored to
  // instant 0, which lies 800,000,000 ms before the fixture's clock of 800,000 s.
  const std::vector<Case> cases = {
      {std::nullopt, {0}},
      {LockInDaemonReporter::FilterHealth{"off", 2000}, {0}},
      {LockInDaemonReporter::FilterHealth{"On", 2000}, {0}},
      {LockInDaemonReporter::FilterHealth{"on", 2000}, {0, 2000}},
      {LockInDaemonReporter::FilterHealth{"on", -5}, {0, 0}},
      // Older than the boot: floored at the boot, whatever the number.
      {LockInDaemonReporter::FilterHealth{"on", INT64_MAX}, {0, 800'000'000}},
  };
  for (const Case &c : cases) {
    filterHealth = c.health;
    transport = std::make_shared<FakeTransport>();
    auto reporter = makeReporter();
    tick(*reporter);
    const auto posts = transport->to(observationsPath);
    ASSERT_EQ(posts.size(), 1u);
    const json::Json &items = posts[0].body.at("observations");
    ASSERT_EQ(items.size(), c.ages.size());
    // Order matters here: the blocking service comes first and the filter, if there is one,
    // second.
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].at("control"), i == 0 ? "blocking_service" : "content_filter");
      EXPECT_EQ(items[i].at("kind"), "on");
      EXPECT_EQ(items[i].at("age_ms"), c.ages[i]);
      EXPECT_EQ(items[i].at("boot_session_uuid"), boot);
    }
  }
}

// A served summary counts only as a whole; one wrong or missing member gives nothing instead of a
// default.
TEST(LockInDaemonReporterFilterHealthTest, ReadsTheServedSummaryOrNothing) {
  using FilterHealth = LockInDaemonReporter::FilterHealth;
  // 1.5 fails because the age must be an integer, and the numeric state fails because it must be a
  // string.
  const std::pair<std::optional<json::Json>, std::optional<FilterHealth>> cases[] = {
      {json::Json{{"state", "on"}, {"observed_ago_ms", 1500}}, FilterHealth{"on", 1500}},
      {std::nullopt, std::nullopt},
      {json::Json{{"state", "on"}}, std::nullopt},
      {json::Json{{"state", "on"}, {"observed_ago_ms", 1.5}}, std::nullopt},
      {json::Json{{"state", 1}, {"observed_ago_ms", 1}}, std::nullopt},
      {json::Json::array(), std::nullopt},
  };
  for (const auto &[served, expected] : cases) {
    EXPECT_EQ(FilterHealth::fromServed(served), expected);
  }
}

// A failed "on" post leaves no trace on disk, but a refused one holds the token just as a refused
// flush or heartbeat does.
TEST_F(LockInDaemonReporterTest, OnObservationsAreNeverQueuedButARefusalHolds) {
  transport->standing[observationsPath] = 500;
  auto reporter = makeReporter();
  tick(*reporter);
  // The queue started empty, so any file here would mean that an "on" observation had been stored.
  EXPECT_FALSE(files::exists(queuePath()));

  transport->standing[observationsPath] = 401;
  tick(*reporter);
  transport->requests.clear();
  // Well inside the 3600 s hold, so the usual next tick sends nothing, not even a heartbeat.
  executor.advance(300);
  tick(*reporter);
  EXPECT_TRUE(transport->requests.empty());
}

// Either one missing is enough to end a tick before the transport is used, so the test takes them
// away one at a time.
TEST_F(LockInDaemonReporterTest, WithoutCredentialOrBootNothingIsSent) {
  auto reporter = makeReporter();
  snapshot.credential.reset();
  tick(*reporter);
  snapshot.credential = LockInCredential{token, deviceId, std::nullopt};
  clocks.setBootSessionId(std::nullopt);
  tick(*reporter);
  EXPECT_TRUE(transport->requests.empty());
}

// A hole becomes an opening and a closing item that share an episode id derived from the boot and
// the lapsed lease.
TEST_F(LockInDaemonReporterTest, RecordsALeaseHoleAsOneOffEpisode) {
  // The hole runs from 3600 s to 7200 s on the continuous clock. The lease end is on another scale
  // and serves only as part of the episode's seed.
  const std::uint64_t contStart = 7200 * sec;
  const std::uint64_t until = 1400 * sec;
  snapshot.credential->userId = "u-1";
  auto reporter = makeReporter();
  reporter->recordAtBoot(Finding::hole(contStart - 3600 * sec, contStart, until));
  // A second start before a new lease was written finds the same hole.
  reporter->recordAtBoot(Finding::hole(contStart - 3600 * sec, contStart, until));

  const std::string id =
      LockInObservation::episodeIdFromSeed("lease_hole|" + boot + "|" + std::to_string(until));
  const LockInAccount account{LockInAccount::fingerprint(token), "u-1"};
  const auto items = LockInQueue(queuePath(), {}).items();
  // Two items, not four: the second finding has the same seed, so its items merge into the queued
  // ones.
  ASSERT_EQ(items.size(), 2u);
  // The opening item has the hole's beginning both as its time and as its start; the closing one
  // has the hole's end as its time and no start.
  EXPECT_EQ(items[0], (LockInObservation{id, LockInControl::blockingService, LockInKind::offOpen,
                                         "lease_hole", boot, contStart - 3600 * sec,
                                         contStart - 3600 * sec, deviceId, account, std::nullopt}));
  EXPECT_EQ(items[1], (LockInObservation{id, LockInControl::blockingService, LockInKind::offClose,
                                         "lease_hole", boot, contStart, std::nullopt, deviceId,
                                         account, std::nullopt}));
  EXPECT_EQ(logs.back(), "lease hole of 3600000 ms recorded (episode " + id + ")");

  struct stat info {};
  ASSERT_EQ(::stat(queuePath().c_str(), &info), 0);
  // Only the owner may read or write the queue file.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// What is logged depends on what is absent: without a credential both findings leave a line, while
// without a boot id the hole returns silently.
TEST_F(LockInDaemonReporterTest, BootFindingsWithoutCredentialOrBootRecordNothing) {
  snapshot.credential.reset();
  auto reporter = makeReporter();
  reporter->recordAtBoot(Finding::hole(0, 2 * sec, 5));
  reporter->recordAtBoot(Finding::leaseMissing());
  reporter->recordAtBoot(Finding::none());
  // The hole from 0 to 2 s is logged as 2000 ms, and the finding of kind none adds no line.
  EXPECT_EQ(logs,
            (std::vector<std::string>{
                "lease hole of 2000 ms, but no device-bound credential: not recorded",
                "no previous lease file, but no boot id or device-bound credential: no fallback"}));

  logs.clear();
  snapshot.credential = LockInCredential{token, deviceId, std::nullopt};
  clocks.setBootSessionId(std::nullopt);
  reporter->recordAtBoot(Finding::hole(0, 2 * sec, 5));
  reporter->recordAtBoot(Finding::leaseMissing());
  EXPECT_EQ(logs,
            std::vector<std::string>{
                "no previous lease file, but no boot id or device-bound credential: no fallback"});
  EXPECT_FALSE(files::exists(queuePath()));
  EXPECT_FALSE(files::exists(markerPath()));
}

// Follows the marker from its recording through a restart and a failed heartbeat to the accepted
// one that deletes it.
TEST_F(LockInDaemonReporterTest, LeaseMissingMarkerLastsUntilAHeartbeatIsAccepted) {
  auto reporter = makeReporter();
  reporter->recordAtBoot(Finding::leaseMissing());
  EXPECT_EQ(logs.back(),
            "no lease file from an earlier run (as at every first start); heartbeats say "
            "lease_missing until one is accepted");
  struct stat info {};
  ASSERT_EQ(::stat(markerPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The marker survives a restart within its boot.
  reporter = makeReporter();
  // The 500 leaves the marker, so the second heartbeat repeats the flag. The 200 settles it, and
  // the third heartbeat says false.
  transport->scripted[heartbeatPath] = {500, 200};
  for (const bool expected : {true, true, false}) {
    transport->requests.clear();
    tick(*reporter);
    ASSERT_EQ(transport->to(heartbeatPath).size(), 1u);
    EXPECT_EQ(transport->to(heartbeatPath)[0].body.at("lease_missing"), expected);
  }
  EXPECT_FALSE(files::exists(markerPath()));
}

// Only a heartbeat that said lease_missing settles the marker: an accepted one
// from another account's token leaves it for its own account.
TEST_F(LockInDaemonReporterTest, AcceptedHeartbeatOfAnotherTokenKeepsTheMarker) {
  // A marker without a user id and with another token's fingerprint: nothing ties it to the
  // fixture's credential, and nothing proves that it belongs to someone else.
  const LeaseMissingMarker marker{boot, {LockInAccount::fingerprint("tok-B"), std::nullopt}};
  ASSERT_TRUE(marker.save(markerPath()));
  auto reporter = makeReporter();
  tick(*reporter);
  ASSERT_EQ(transport->to(heartbeatPath).size(), 1u);
  EXPECT_EQ(transport->to(heartbeatPath)[0].body.at("lease_missing"), false);
  EXPECT_EQ(LeaseMissingMarker::load(markerPath()), marker);
}

// Goes through the combinations of token, user id and boot. markerKept separates a "no" that
// leaves the marker for later from one that deletes it.
TEST_F(LockInDaemonReporterTest, LeaseMissingBelongsToItsBootAndAccount) {
  struct Case {
    const char *name;
    std::optional<std::string> markerUserId;
    LockInCredential cred;
    std::string boot;
    bool expected;
    bool markerKept;
  };
  const std::string tokenB = "tok-B";
  // A user id unknown on either side leaves a token mismatch undecided, so the marker is kept.
  // Another boot or two differing ids settle the question and remove it, even though the token
  // matches in both of those cases.
  const std::vector<Case> cases = {
      {"same token", std::nullopt, {token, deviceId, {}}, "B1", true, true},
      {"new token, same user", "u-1", {tokenB, deviceId, "u-1"}, "B1", true, true},
      {"new token, user unknown", "u-1", {tokenB, deviceId, {}}, "B1", false, true},
      {"new token, marker user unknown",
       std::nullopt,
       {tokenB, deviceId, "u-1"},
       "B1",
       false,
       true},
      {"another boot", std::nullopt, {token, deviceId, {}}, "B2", false, false},
      {"another user", "u-1", {token, deviceId, "u-2"}, "B1", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const LeaseMissingMarker marker{"B1", {LockInAccount::fingerprint(token), c.markerUserId}};
    ASSERT_TRUE(marker.save(markerPath()));
    // Created after the save, since the marker is loaded only at construction.
    auto reporter = makeReporter();
    EXPECT_EQ(reporter->resolveLeaseMissing(c.cred, c.boot), c.expected);
    EXPECT_EQ(files::exists(markerPath()), c.markerKept);
    // Only the first call drops a stale marker; later ones see none.
    EXPECT_EQ(reporter->resolveLeaseMissing(c.cred, c.boot), c.expected);
  }

  // The marker learns the user id of its own token's credential.
  const LeaseMissingMarker marker{"B1", {LockInAccount::fingerprint(token), std::nullopt}};
  ASSERT_TRUE(marker.save(markerPath()));
  auto reporter = makeReporter();
  EXPECT_TRUE(reporter->resolveLeaseMissing({token, deviceId, "u-1"}, "B1"));
  EXPECT_EQ(LeaseMissingMarker::load(markerPath())->account.userId, "u-1");
  // The same token and user as in the undecided case above, but now true: the preceding call
  // taught the marker its user id, so the ids match where the fingerprints do not.
  EXPECT_TRUE(reporter->resolveLeaseMissing({tokenB, deviceId, "u-1"}, "B1"));
}

// Write failures keep everything in memory, are reported once, and are
// saved again by every tick, with or without a credential.
TEST_F(LockInDaemonReporterTest, WriteFailuresAreReportedOnceAndRetriedEveryTick) {
  // A file where the state directory should be makes every write fail.
  const std::string stateDir = dir + "/state";
  ASSERT_TRUE(files::atomicWrite(stateDir, "", 0600).isOk());
  LockInDaemonReporter::Env e = env();
  e.queuePath = stateDir + "/lock_in_queue.json";
  e.leaseMissingPath = stateDir + "/lock_in_lease_missing.json";
  auto reporter = LockInDaemonReporter::create(std::move(e));

  // Queues two items, so the write fails twice, yet only one report is expected.
  reporter->recordAtBoot(Finding::hole(sec, 2 * sec, 5));
  reporter->recordAtBoot(Finding::leaseMissing());
  // Without a credential the tick sends nothing, but it still has to retry both writes. They fail
  // once more and add no report.
  snapshot.credential.reset();
  tick(*reporter);
  EXPECT_EQ(reports,
            (std::vector<std::string>{
                "queue write failed; the items stay in memory and are saved again every tick",
                "lease_missing marker write failed; kept in memory, saved again every tick"}));

  // Puts a real directory in place of the file, so the next tick can write both files.
  std::filesystem::remove(stateDir);
  std::filesystem::create_directory(stateDir);
  tick(*reporter);
  // Both halves of the hole were kept in memory through the earlier failures.
  EXPECT_EQ(LockInQueue(stateDir + "/lock_in_queue.json", {}).items().size(), 2u);
  EXPECT_TRUE(LeaseMissingMarker::load(stateDir + "/lock_in_lease_missing.json"));
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_EQ(reports.size(), 2u);
}

// An unusable queue file must not stop the reporter from being created; the loss shows as one log
// line.
TEST_F(LockInDaemonReporterTest, UnreadableQueueFileStartsEmpty) {
  // Well-formed JSON, but with a schema number that the queue does not accept.
  ASSERT_TRUE(files::atomicWrite(queuePath(), "{\"schema\":2,\"items\":[]}", 0600).isOk());
  auto reporter = makeReporter();
  EXPECT_EQ(logs, std::vector<std::string>{"lock in: queue file unreadable, starting empty"});
}

} // namespace
} // namespace qm
