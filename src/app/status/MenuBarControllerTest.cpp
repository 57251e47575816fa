/*
 * Drives the controller through whole polls against a scripted daemon and checks what reaches the
 * menu, the seams, the removal shell and the shared state. A test queues replies, lets the daemon
 * executor and then the main executor run, and advances the main executor to fire the next tick.
 * Time is fake, and moves with the main executor, so the tests depend on no real waiting. Most
 * checks read the fixture's recordings, above all `calls`, which keeps the order in which the
 * seams were reached.
 */
#include "app/status/MenuBarController.h"

#include "app/removal/RemovalPageState.h"
#include "base/dispatch/ManualExecutor.h"
#include "platform/fakes/FakeClocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qm {
namespace {

using json::Json;

// Stands in for the menu by keeping its present state rather than a history: hiding a line erases
// its entry, so comparing the whole map also proves that no other line is shown.
class RecordingMenu : public MenuModelSink {
public:
  void setStatus(const std::string &word) override { status = word; }
  void showLine(int tag, const std::string &title) override { lines[tag] = title; }
  void hideLine(int tag) override { lines.erase(tag); }

  // Starts with a word the controller does not set, so an untouched menu can be told from an
  // updated one.
  std::string status = "none";
  std::map<int, std::string> lines; // shown lines only
};

// Builds a reply that blocks with 12.5 coins. `extra` is a run of bare JSON members, without
// braces or a leading comma: passing "seq":1 gives {"should_block":true,"energy":12.5,"seq":1}.
Json statusJson(std::string_view extra = "") {
  std::string text = R"({"should_block":true,"energy":12.5)";
  if (!extra.empty()) {
    text += ",";
    text += extra;
  }
  return Json::parse(text + "}");
}

// The controller on manual queues, with every seam recording what it was
// told. The daemon client runs on its own executor, so a test can leave the
// daemon silent by not driving it.
struct PollFixture {
  platform::FakeClocks clocks;
  // Advancing this executor moves the fake clocks by the same amount, so the timer ticks and the
  // times the controller reads stay in step. The clocks are declared first because this callback
  // uses them.
  dispatch::ManualExecutor mainExecutor{[this](double s) { clocks.advance(s); }};
  dispatch::ManualExecutor daemonExecutor;
  std::shared_ptr<dispatch::SerialQueue> main = mainExecutor.makeSerialQueue("main");
  std::shared_ptr<RecordingMenu> menu = std::make_shared<RecordingMenu>();
  std::vector<Json> requests;
  std::vector<DaemonResult<Json>> replies;
  std::vector<std::string> calls;
  std::vector<SharedBlockState> written;
  std::vector<std::string> scripts;
  std::vector<std::string> errorLines;
  std::vector<std::string> coinKinds;
  bool shellStartsReload = true;
  int refusalsTold = 0;
  bool programGone = false;
  std::int64_t generation = 3;
  double originNs = 0;
  std::shared_ptr<RemovalShellController> removal;
  // Declared last and therefore destroyed first, while the recordings its seams write to still
  // exist.
  std::shared_ptr<MenuBarController> controller;

  PollFixture() {
    // Taken as the zero of the app clock below, so times in the tests count from the fixture's
    // creation whatever the fake clock starts at.
    originNs = static_cast<double>(clocks.continuousNs());
    DaemonClient::Env clientEnv;
    clientEnv.transport = [this](const Json &request) -> DaemonResult<Json> {
      requests.push_back(request);
      // An empty queue plays a daemon that cannot be reached. A test gets a failed connection just
      // by queueing nothing; the request is recorded either way.
      if (replies.empty()) {
        return DaemonError::connectionFailed();
      }
      auto reply = replies.front();
      replies.erase(replies.begin());
      return reply;
    };
    clientEnv.log = [](const std::string &) {};
    auto client =
        std::make_shared<DaemonClient>(clientEnv, daemonExecutor.makeSerialQueue("client"));
    removal = RemovalShellController::create(client, main, [](std::string_view) {});

    MenuBarController::Env env;
    env.daemonClient = client;
    env.main = main;
    env.menu = menu;
    env.removalShell = removal;
    // The publisher's queue sits on the main executor, so running that executor until idle also
    // delivers the writes to `written`.
    env.sharedState = SharedStatePublisher::create(
        mainExecutor.makeSerialQueue(SharedStatePublisher::kQueueName),
        [this](const SharedBlockState &state) { written.push_back(state); });
    env.appClock = [this] { return (static_cast<double>(clocks.continuousNs()) - originNs) / 1e9; };
    env.systemUptime = [this] { return clocks.uptimeSeconds(); };
    env.deliveryGeneration = [this] { return generation; };
    env.makeFilterHealthReport = [] { return Json{{"enabled", true}}; };
    env.recordPollSuccess = [this](const auto &, double) { calls.push_back("pollSuccess"); };
    env.recordPollFailure = [this](const DaemonError &, double) { calls.push_back("pollFailure"); };
    env.installInFlight = [] { return false; };
    env.graceStartedAt = [] { return std::nullopt; };
    // With no install in flight, each failed poll therefore tells the removal shell that the
    // daemon is gone. Successful polls do not ask.
    env.daemonNotInstalled = [](double) { return true; };
    env.setUpgradeHeld = [this](bool held) {
      calls.push_back(held ? "upgradeHeld" : "upgradeFree");
    };
    env.handleFilterHealthResult = [this](const auto &) { calls.push_back("filterHealth"); };
    env.offerDaemonUpdate = [this](const auto &) { calls.push_back("offerUpdate"); };
    env.apiBaseChanged = [this](const auto &) { calls.push_back("apiBase"); };
    env.accountDeletedAt = [this](auto) { calls.push_back("accountDeleted"); };
    env.postCoinNotice = [this](const CoinNotices::Notice &n) { coinKinds.push_back(n.kind); };
    env.handleNotices = [this](const BlockingStatus &, std::int64_t g, double) {
      calls.push_back("notices:" + std::to_string(g));
    };
    env.runPageScript = [this](const std::string &script) { scripts.push_back(script); };
    env.recoverShell = [this] {
      calls.push_back("recover");
      return shellStartsReload;
    };
    env.errorLine = [this](std::string_view line) { errorLines.emplace_back(line); };
    env.pollRefused = [this] { ++refusalsTold; };
    env.programGone = [this] { return programGone; };
    controller = MenuBarController::create(std::move(env));
    // Writes into the same list as the seams, so the expected order also shows when the shell
    // changes in relation to them.
    removal->addObserver([this] { calls.push_back("removalObserver"); });
  }

  // One poll answered by the daemon: its request goes out and its reply
  // comes back to the main queue.
  void answerPending() {
    // The daemon side has to run first: it posts the reply to the main queue, where the second
    // call then handles it. The other way round the reply would still be waiting on return.
    daemonExecutor.runUntilIdle();
    mainExecutor.runUntilIdle();
  }
};

// Pins the whole path of one served status: the request sent, the order of the seams, the menu
// lines and the published state. The removal shell comes first because the upgrade hold is derived
// from it.
TEST(MenuBarControllerTest, ASuccessfulPollFeedsEveryoneInOrder) {
  PollFixture f;
  f.replies.push_back(statusJson(
      R"("blocked_domains":["example.com"],"auth_token":"tok","api_base_url":"https://api.test",)"
      R"("block_reason":"daily_cap","active_task_title":"Write","active_task_earn_rate":1.5,)"
      R"("daemon_version":"1.1.0","has_device_token":true,"lease_until_uptime_ns":77,)"
      R"("lease_boot_session_uuid":"B","removal":{"state":"none","launch":"L","launch_order":1,)"
      R"("seq":1,"account":"42"})"));
  f.controller->startPolling();
  // The first poll is started by `startPolling` itself, with no need for a tick.
  EXPECT_TRUE(f.controller->pollInFlight());
  f.answerPending();

  ASSERT_EQ(f.requests.size(), 1u);
  EXPECT_EQ(f.requests[0]["type"], "get_status");
  EXPECT_EQ(f.requests[0]["filter_health"], (Json{{"enabled", true}}));
  // The trailing 3 is the fixture's delivery generation, read when the request was started and
  // handed on with its reply.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"removalObserver", "upgradeFree", "pollSuccess",
                                               "apiBase", "accountDeleted", "filterHealth",
                                               "offerUpdate", "notices:3"}));
  EXPECT_EQ(f.menu->status, "block");
  EXPECT_EQ(f.menu->lines, (std::map<int, std::string>{{100, "Blocking: Active (12.50 Coins)"},
                                                       {101, "Reason: Daily Limit"},
                                                       {102, "Active: Write (+1.5 Coins/hr)"}}));
  ASSERT_EQ(f.written.size(), 1u);
  const SharedBlockState &shared = f.written[0];
  EXPECT_TRUE(shared.shouldBlock);
  EXPECT_EQ(shared.blockedDomains, std::vector<std::string>{"example.com"});
  EXPECT_EQ(shared.authToken, "tok");
  EXPECT_EQ(shared.apiBaseUrl, "https://api.test");
  EXPECT_EQ(shared.blockReason, "daily_cap");
  EXPECT_EQ(shared.leaseBootSessionUUID, "B");
  EXPECT_EQ(shared.leaseUntilUptimeNs, 77u);
  EXPECT_EQ(f.controller->lastEnergy(), 12.5);
  EXPECT_TRUE(f.coinKinds.empty()) << "the first poll never posts a coin notice";
  EXPECT_EQ(f.removal->shell().snapshot->account, "42");
  EXPECT_FALSE(f.controller->pollInFlight());
}

// A block with no reason told at 0 coins says the balance ran out, not a
// bare "Blocked".
TEST(MenuBarControllerTest, ABlockWithNoReasonAtNoCoinsSaysTheCoinsRanOut) {
  PollFixture f;
  // A hair below zero counts as no coins and must print as 0.00, without a minus sign.
  f.replies.push_back(Json::parse(R"({"should_block":true,"energy":-0.00002})"));
  f.controller->startPolling();
  f.answerPending();
  EXPECT_EQ(f.menu->lines, (std::map<int, std::string>{{100, "Blocking: Active (0.00 Coins)"},
                                                       {101, "Reason: Out of Coins"}}));
}

// Serves one status with a committed removal and a token complaint, then fails the next poll. What
// the success left behind, the energy, the blocking flag, the watchdog and the single shared-state
// write, has to survive the failure unchanged.
TEST(MenuBarControllerTest, AFailedPollShowsTheFailureAndFeedsNothingElse) {
  PollFixture f;
  f.replies.push_back(statusJson(R"("removal":{"state":"committed","launch":"L",)"
                                 R"("launch_order":1,"seq":1},"auth_token_invalid":true)"));
  f.controller->startPolling();
  f.answerPending();
  // Drops the calls of the served poll, so the list below holds those of the failed one alone.
  f.calls.clear();
  const auto watchdogBefore = f.controller->watchdog();

  f.mainExecutor.advance(2); // the tick's poll meets no daemon
  f.answerPending();
  EXPECT_EQ(f.calls, (std::vector<std::string>{"pollFailure", "removalObserver", "upgradeFree"}));
  EXPECT_EQ(f.menu->status, "unknown");
  // The reason line shown by the first poll is gone: a failure hides it, and only the blocking
  // line remains.
  EXPECT_EQ(f.menu->lines, (std::map<int, std::string>{{100, "Blocking service unreachable"}}));
  EXPECT_EQ(f.written.size(), 1u);
  EXPECT_EQ(f.controller->lastEnergy(), 12.5);
  EXPECT_TRUE(f.controller->blockingActive());
  EXPECT_EQ(f.controller->watchdog(), watchdogBefore);
  // A committed removal whose daemon is now gone reads as removed.
  EXPECT_FALSE(f.removal->shell().daemonReplied);
  EXPECT_TRUE(f.removal->shell().daemonGone);
}

// Walks one controller through a sequence of replies and checks the running total after each. The
// first refusal raises it to 1. Neither the lost connection nor the other error starts a new run;
// the served status does, so the next refusal raises it to 2 and the one after leaves it there.
TEST(MenuBarControllerTest, ARunOfUnauthorizedRefusalsIsToldOnceUntilAStatusIsServed) {
  PollFixture f;
  const DaemonResult<Json> unauthorized = Json::parse(R"({"error":"unauthorized"})");
  struct Step {
    DaemonResult<Json> reply;
    int toldSoFar;
  };
  const Step steps[] = {
      {unauthorized, 1},
      {unauthorized, 1},
      {DaemonError::connectionFailed(), 1},
      {unauthorized, 1},
      {Json::parse(R"({"error":"bad request"})"), 1},
      {statusJson(), 1},
      {DaemonError::connectionFailed(), 1},
      {unauthorized, 2},
      {unauthorized, 2},
  };
  f.controller->startPolling();
  int index = 0;
  for (const auto &step : steps) {
    // A request is already pending at this point, from `startPolling` or from the advance that
    // ended the previous round, so the reply queued here answers it.
    f.replies.push_back(step.reply);
    f.answerPending();
    EXPECT_EQ(f.refusalsTold, step.toldSoFar) << "after step " << index++;
    f.mainExecutor.advance(MenuBarController::kPollInterval);
  }
}

// An app moved away while it runs is refused by the daemon: the page keeps
// the removal it last knew, marked as such, unless the refusal tells what the
// daemon does about it (asks for the removal, withdraws it), and offers no
// request; the menu shows a removal asked for; a served status (the app moved
// back) ends it.
TEST(MenuBarControllerTest, AnAppMovedAwayKeepsItsLastRemovalMarkedUntilItIsBack) {
  PollFixture f;
  const DaemonResult<Json> unauthorized = Json::parse(R"({"error":"unauthorized"})");
  // The sequence number rises with each removal snapshot in the table, across served statuses and
  // refusals alike.
  const auto served = [](int seq) -> DaemonResult<Json> {
    return statusJson(R"("removal":{"state":"none","launch":"L","launch_order":1,"seq":)" +
                      std::to_string(seq) + R"(,"account":"42"})");
  };
  // Builds a refusal that still carries a removal snapshot, which reaches the shell through the
  // error instead of through a status.
  const auto refusedTelling = [](const char *state, int seq) -> DaemonResult<Json> {
    return Json::parse(std::string(R"({"error":"unauthorized","removal":{"state":")") + state +
                       R"(","origin":"app_missing","launch":"L","launch_order":1,"seq":)" +
                       std::to_string(seq) + "}}");
  };
  struct Step {
    const char *name;
    DaemonResult<Json> reply;
    bool programGone;
    const char *state;
    bool appMissing;
    bool lastKnown;
    bool requestable;
    const char *blockingLine;
    bool serviceFailureRecorded; // what would offer a restart of the service
    const char *removalLine;     // "" when hidden
  };
  const char *lastKnown =
      "Blocking: Active (12.50 Coins), last known (this app is no longer where it was installed)";
  const char *asked = "Removal: asked for, waiting for the cooldown";
  // The steps build on each other, so their order matters. The coins in the last known line are
  // those of the first served status, since refusals do not touch them. The lost connection drops
  // that line and records a service failure although the app is still away, because only an
  // unauthorized refusal asks where the program is. The refusal that tells nothing keeps the
  // pending state from the one before it, now marked as last known.
  const Step steps[] = {
      {"served", served(1), false, "none", false, false, true, "Blocking: Active (12.50 Coins)",
       false, ""},
      {"refused, moved away", unauthorized, true, "none", true, true, false, lastKnown, false, ""},
      {"refused again", unauthorized, true, "none", true, true, false, lastKnown, false, ""},
      {"no daemon, still away", DaemonError::connectionFailed(), true, "unavailable", false, false,
       false, "Blocking service unreachable", true, ""},
      {"refused, still away", unauthorized, true, "none", true, true, false, lastKnown, false, ""},
      {"refused, the daemon asked", refusedTelling("pending", 3), true, "pending", true, false,
       false, lastKnown, false, asked},
      {"refused, told nothing", unauthorized, true, "pending", true, true, false, lastKnown, false,
       asked},
      {"refused, the daemon withdrew", refusedTelling("none", 5), true, "none", true, false, false,
       lastKnown, false, ""},
      {"moved back and served", served(6), false, "none", false, false, true,
       "Blocking: Active (12.50 Coins)", false, ""},
      {"refused, at its place", unauthorized, false, "unavailable", false, false, false,
       "Blocking service unreachable", true, ""},
  };
  f.controller->startPolling();
  for (const auto &step : steps) {
    // Set before the reply is handled, since the controller asks for it while handling the
    // refusal.
    f.programGone = step.programGone;
    f.replies.push_back(step.reply);
    // Cleared for each step, so the count below is 0 or 1 for this step alone.
    f.calls.clear();
    f.answerPending();
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "pollFailure"),
              step.serviceFailureRecorded ? 1 : 0)
        << step.name;
    const RemovalShell &shell = f.removal->shell();
    const Json page = RemovalPageState::make(shell, false);
    EXPECT_EQ(page["state"], step.state) << step.name;
    EXPECT_EQ(page.value("appMissing", false), step.appMissing) << step.name;
    EXPECT_EQ(page.value("lastKnown", false), step.lastKnown) << step.name;
    EXPECT_EQ(shell.queueRequest("42", false).has_value(), step.requestable) << step.name;
    EXPECT_EQ(f.menu->lines[MenuModelSink::kBlockingLine], step.blockingLine) << step.name;
    // Looked up with `find` so that a hidden line reads as empty without adding an entry to the
    // map.
    const auto removalLine = f.menu->lines.find(MenuModelSink::kRemovalLine);
    EXPECT_EQ(removalLine == f.menu->lines.end() ? "" : removalLine->second, step.removalLine)
        << step.name;
    f.mainExecutor.advance(MenuBarController::kPollInterval);
  }
  // Logged at the start of each run of such refusals.
  EXPECT_EQ(std::count_if(f.errorLines.begin(), f.errorLines.end(),
                          [](const std::string &line) {
                            // The first run is the second and third steps. The lost connection
                            // ends it, so the refusal after it starts a second run, which lasts
                            // until the app is back. The final refusal finds the program at its
                            // place and logs nothing, which makes two.
                            return line.find("no longer where it started from") !=
                                   std::string::npos;
                          }),
            2);
}

TEST(MenuBarControllerTest, ASilentDaemonLeavesOneRequestOutstanding) {
  PollFixture f;
  f.controller->startPolling();
  // Only the main executor moves, so the request stays unanswered on the daemon's side while each
  // tick finds it pending and starts nothing.
  f.mainExecutor.advance(20); // ten ticks while the first request hangs
  EXPECT_EQ(f.daemonExecutor.pendingCount(), 1u);
  EXPECT_TRUE(f.controller->pollInFlight());

  f.replies.push_back(statusJson());
  f.answerPending();
  // The skipped ticks are not made up for: one request went out in all that time.
  EXPECT_EQ(f.requests.size(), 1u);
  EXPECT_FALSE(f.controller->pollInFlight());
  f.mainExecutor.advance(2);
  EXPECT_EQ(f.daemonExecutor.pendingCount(), 1u) << "the next tick polls again";
}

// The energy goes 12, 10, 9 around a threshold of 10, and the drop is told once, not again on each
// low poll. This rests on the controller replacing the remembered energy only after the
// comparison.
TEST(MenuBarControllerTest, CoinNoticesCompareWithThePreviousPoll) {
  PollFixture f;
  const char *low = R"("low_lp_threshold":10,"notify_macos_low_lp":true)";
  f.replies.push_back(
      Json::parse(std::string(R"({"should_block":false,"energy":12,)") + low + "}"));
  f.replies.push_back(
      Json::parse(std::string(R"({"should_block":false,"energy":10,)") + low + "}"));
  f.replies.push_back(Json::parse(std::string(R"({"should_block":false,"energy":9,)") + low + "}"));
  f.controller->startPolling();
  for (int i = 0; i < 3; ++i) {
    f.answerPending();
    f.mainExecutor.advance(2);
  }
  EXPECT_EQ(f.coinKinds, std::vector<std::string>{"low-lp"});
  EXPECT_EQ(f.menu->lines.count(101), 0u) << "no reason line while not blocking";
}

// Polls run every 2 s from t=0, so the 40 of them end at t=78. The two reloads at t=8 and t=38 are
// 30 s apart, and the third would follow 60 s later, at t=98, past the end of the loop.
TEST(MenuBarControllerTest, TheWatchdogRunsOnTheAppClockAndAFinishingRemovalResetsIt) {
  PollFixture f;
  std::vector<std::string> invalid;
  f.controller->startPolling();
  int reloads = 0;
  for (int poll = 0; poll < 40; ++poll) {
    f.replies.push_back(statusJson(R"("auth_token_invalid":true,"has_device_token":true)"));
    f.answerPending();
    // Falls at t=20, between the two reloads, so a spacing measured on the wall clock would show
    // up in the count.
    if (poll == 10) {
      // The user moves the wall clock a day back: reload spacing is unmoved.
      f.clocks.setWallSeconds(f.clocks.wallSeconds() - 86400);
    }
    f.mainExecutor.advance(2);
  }
  for (const auto &call : f.calls) {
    reloads += call == "recover" ? 1 : 0;
  }
  // Reloads on polls 5 (t=8), 20 (t=38) and 50 would be next; 40 polls see two.
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(f.controller->watchdog().reloadAttempts, 2);
  // The watchdog and the credential recovery run the same script, so this counts the signals of
  // both together.
  EXPECT_EQ(std::count(f.scripts.begin(), f.scripts.end(),
                       std::string(MenuBarController::kTokenRefreshScript)),
            1);

  // Answers the poll started by the loop's last advance. The token complaint and the missing
  // device token are both sent along with the finishing removal, to show that it overrides them.
  f.replies.push_back(statusJson(R"("auth_token_invalid":true,"has_device_token":false,)"
                                 R"("removal":{"state":"finishing","launch":"L",)"
                                 R"("launch_order":1,"seq":1})"));
  f.answerPending();
  EXPECT_EQ(f.controller->watchdog(), TokenWatchdog::State{});
  // The one script is the one from the loop above.
  EXPECT_EQ(f.scripts.size(), 1u) << "no refresh or credential signal while finishing";
}

} // namespace
} // namespace qm
