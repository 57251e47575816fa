/*
 * Checks the removal shell at three levels: its own rules for taking snapshots and queueing
 * requests, the JSON page state made from it, and the controller that feeds it. The shell and page
 * tests work on plain values built by `snap`. The controller tests go through `ControllerFixture`,
 * whose queues are driven by hand, so an exchange moves on only when the test runs the executor.
 * That lets them look at the shell and the observer count both before and after a reply lands.
 */
#include "app/removal/RemovalShell.h"
#include "app/removal/RemovalPageState.h"
#include "app/removal/RemovalShellController.h"
#include "base/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using json::Json;
using State = RemovalSnapshot::State;

// Leaves the other members, such as `requesting`, `actionId` and `origin`, at their defaults, so
// that a test sets only what it is about. The default account is the one the request tests ask
// with; pass std::nullopt for a snapshot that names no account.
RemovalSnapshot snap(State state, std::string launch, std::uint64_t order, std::uint64_t seq,
                     std::optional<std::string> account = "42") {
  RemovalSnapshot s;
  s.state = state;
  s.launch = std::move(launch);
  s.launchOrder = order;
  s.seq = seq;
  s.account = std::move(account);
  return s;
}

// Pins the order in which snapshots may replace one another. Within a launch the seq must be
// strictly higher; between launches the launch order must be strictly higher and the seq plays no
// part. So after A with order 10 and seq 8, B with order 9 and seq 100 is dropped, while B with
// order 11 and seq 1 is taken.
TEST(RemovalShellTest, FenceDropsOlderRepliesAndOlderLaunches) {
  struct Case {
    const char *name;
    RemovalSnapshot second;
    bool accepted;
  };
  const RemovalSnapshot first = snap(State::pending, "A", 10, 8);
  const std::vector<Case> cases = {
      {"same launch, older seq", snap(State::none, "A", 10, 7), false},
      {"same launch, same seq", snap(State::none, "A", 10, 8), false},
      {"same launch, newer seq", snap(State::none, "A", 10, 9), true},
      {"new launch, lower order", snap(State::none, "B", 9, 100), false},
      {"new launch, same order", snap(State::none, "B", 10, 100), false},
      {"new launch, higher order, any seq", snap(State::none, "B", 11, 1), true},
  };
  for (const auto &c : cases) {
    // A new shell for each case, since an accepted snapshot would move the fence for the cases
    // after it.
    RemovalShell shell;
    ASSERT_TRUE(shell.accept(first));
    shell.daemonReplied = false; // as after a failed poll
    EXPECT_EQ(shell.accept(c.second), c.accepted) << c.name;
    // Taking a snapshot sets the flag again; a dropped one leaves it false, so an old reply cannot
    // make the daemon look reachable.
    EXPECT_EQ(shell.daemonReplied, c.accepted) << c.name;
    EXPECT_EQ(shell.snapshot->state, c.accepted ? State::none : State::pending) << c.name;
  }
}

// A removal can be queued only from state none, with no request under way, no install in flight
// and the same account as the snapshot. A cancel needs a pending snapshot, the same account, an
// action id and a daemon that replied last time.
TEST(RemovalShellTest, RequestsOnlyFromAnIdleMatchingSnapshot) {
  auto shellWith = [](RemovalSnapshot s) {
    RemovalShell shell;
    shell.accept(s);
    return shell;
  };
  auto idle = snap(State::none, "A", 1, 1);
  auto pending = snap(State::pending, "A", 1, 1);
  auto requesting = idle;
  requesting.requesting = true;

  EXPECT_TRUE(shellWith(idle).queueRequest("42", false));
  EXPECT_EQ(shellWith(idle).queueRequest("42", false)->account, "42");
  EXPECT_FALSE(shellWith(idle).queueRequest("42", true)) << "install in flight";
  EXPECT_FALSE(shellWith(idle).queueRequest("43", false)) << "other account";
  EXPECT_FALSE(shellWith(idle).queueRequest(std::nullopt, false));
  EXPECT_FALSE(shellWith(requesting).queueRequest("42", false));
  EXPECT_FALSE(shellWith(pending).queueRequest("42", false));
  EXPECT_FALSE(RemovalShell{}.queueRequest("42", false)) << "no snapshot";

  // The caller's action id is carried into the command as the expected one. `snap` set no id on
  // this snapshot, so the shell does not turn the cancel down for lack of a match of its own.
  auto cancel = shellWith(pending).cancelRequest(77, "42");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->kind, RemovalCommand::Kind::cancel);
  EXPECT_EQ(cancel->expectedActionId, 77u);
  EXPECT_FALSE(shellWith(pending).cancelRequest(77, "43"));
  EXPECT_FALSE(shellWith(pending).cancelRequest(std::nullopt, "42"));
  EXPECT_FALSE(shellWith(idle).cancelRequest(77, "42"));
  // Only the flag differs from the shell whose cancel was accepted above, so it alone causes this
  // refusal.
  auto notReplied = shellWith(pending);
  notReplied.daemonReplied = false;
  EXPECT_FALSE(notReplied.cancelRequest(77, "42"));
}

// One shell is taken through several conditions in turn, so each block starts from what the one
// before left behind. The dumps are compared as whole text, which also pins the key order and
// which members are written as null and which are left out.
TEST(RemovalPageStateTest, StateWordsAndMembers) {
  RemovalShell shell;
  EXPECT_EQ(
      RemovalPageState::make(shell, true).dump(),
      R"({"account":null,"actionId":null,"expiresAt":null,"filterRemovable":true,)"
      R"("origin":null,"queueError":null,"requesting":false,"schema":1,"state":"unavailable"})");

  // `blockingOff` and `finishingBy` appear in the dump once they are set, whereas the shell
  // without a snapshot above writes neither. The half second shows that the fraction of the time
  // is kept.
  auto committed = snap(State::committed, "A", 1, 1);
  committed.finishingBy = 1700000000.5;
  committed.blockingOff = true;
  committed.actionId = 9;
  committed.origin = "in_app";
  shell.accept(committed);
  EXPECT_EQ(RemovalPageState::make(shell, false).dump(),
            R"({"account":"42","actionId":9,"blockingOff":true,"expiresAt":null,)"
            R"("filterRemovable":false,"finishingBy":1700000000.5,"origin":"in_app",)"
            R"("queueError":null,"requesting":false,"schema":1,"state":"committed"})");

  // The committed snapshot is still held, but without a reply it no longer decides the word.
  shell.daemonReplied = false;
  EXPECT_EQ(RemovalPageState::stateWord(shell), "unavailable");
  // Refused while this app is moved away: the last snapshot, marked; none
  // when it never had one.
  shell.appGone = true;
  const Json away = RemovalPageState::make(shell, false);
  EXPECT_EQ(away["state"], "committed");
  EXPECT_EQ(away["appMissing"], true);
  EXPECT_EQ(away["lastKnown"], true);
  const Json neverKnown = RemovalPageState::make(RemovalShell{.appGone = true}, false);
  EXPECT_EQ(neverKnown["state"], "unavailable");
  EXPECT_EQ(neverKnown["appMissing"], true);
  EXPECT_FALSE(neverKnown.contains("lastKnown"));
  // With the service gone after a commit was seen, the word becomes "removed". The account turns
  // null and `blockingOff` disappears although the shell still holds the snapshot that had both.
  shell.appGone = false;
  shell.daemonGone = true;
  const Json removed = RemovalPageState::make(shell, false);
  EXPECT_EQ(removed["state"], "removed");
  EXPECT_TRUE(removed["account"].is_null());
  EXPECT_FALSE(removed.contains("blockingOff"));

  const auto script = RemovalPageState::script(removed);
  ASSERT_TRUE(script);
  // A search limited to position 0 returns 0 only when the script begins with this text; what
  // follows the account is not checked.
  EXPECT_EQ(script->rfind("window.dispatchEvent(new CustomEvent('quillmarch_removal_state', "
                          "{ detail: {\"account\":null,",
                          0),
            0u);
}

// The controller over a scripted daemon: the client's queue and the main
// queue are both manual, so each hop is visible.
struct ControllerFixture {
  // Declared before `main`, whose initializer uses it: members are initialized in the order they
  // are declared.
  dispatch::ManualExecutor executor;
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::vector<Json> requests;
  // The transport hands out whatever this holds when the exchange runs, so a test sets it before
  // it runs the executor. Until then the daemon counts as unreachable.
  DaemonResult<Json> reply = DaemonError::connectionFailed();
  std::vector<std::string> logged;
  std::shared_ptr<RemovalShellController> controller;
  int notified = 0;

  ControllerFixture() {
    DaemonClient::Env env;
    env.transport = [this](const Json &request) {
      requests.push_back(request);
      return reply;
    };
    env.log = [](const std::string &) {};
    auto client = std::make_shared<DaemonClient>(env, executor.makeSerialQueue("client"));
    controller = RemovalShellController::create(
        client, main, [this](std::string_view line) { logged.emplace_back(line); });
    controller->addObserver([this] { ++notified; });
  }
};

TEST(RemovalShellControllerTest, PollsFailuresAndRequestsReachTheShellAndObservers) {
  ControllerFixture f;
  f.controller->apply(snap(State::none, "A", 5, 1));
  f.controller->apply(snap(State::pending, "A", 5, 1)); // stale: ignored, still notified
  EXPECT_EQ(f.notified, 2);
  EXPECT_EQ(f.controller->shell().snapshot->state, State::none);

  // The snapshot itself would allow this request. The install in flight stops it, which leaves one
  // log line and sends nothing.
  f.controller->requestUninstall("42", true);
  EXPECT_EQ(f.logged, std::vector<std::string>{"[Removal] request_uninstall refused: a blocking "
                                               "service install is in flight (#8008)"});
  f.executor.runUntilIdle();
  EXPECT_TRUE(f.requests.empty());

  // The reply has the same launch and seq 2, so it passes the fence over seq 1 and turns the shell
  // pending, which the cancel further down depends on.
  f.reply = Json::parse(R"({"ok":true,"removal":{"state":"pending","launch":"A",)"
                        R"("launch_order":5,"seq":2,"account":"42","action_id":3}})");
  f.controller->requestUninstall("42", false);
  EXPECT_EQ(f.notified, 2) << "nothing changes before the reply is back on the main queue";
  f.executor.runUntilIdle();
  ASSERT_EQ(f.requests.size(), 1u);
  EXPECT_EQ(f.requests[0]["type"], "queue_removal");
  EXPECT_EQ(f.notified, 3);
  EXPECT_EQ(f.controller->shell().snapshot->state, State::pending);

  // The newline in the daemon's text must reach the log as a backslash and an n, so that the
  // message stays on one line.
  f.reply = DaemonError::rejected("bad\naction");
  f.controller->cancelUninstall(3, "42");
  f.executor.runUntilIdle();
  EXPECT_EQ(f.logged.back(), "[Removal] cancel_removal failed: rejected(bad\\naction)");
  EXPECT_EQ(f.notified, 3) << "a failed request leaves shell and observers alone";

  f.controller->recordPollFailure(true);
  EXPECT_EQ(RemovalPageState::stateWord(f.controller->shell()), "unavailable")
      << "gone without a commit seen is not removed";
  // A poll that succeeded without a removal object clears the snapshot but still counts as a
  // reply.
  f.controller->apply(std::nullopt);
  EXPECT_TRUE(f.controller->shell().daemonReplied);
  EXPECT_FALSE(f.controller->shell().snapshot);
}

// While the daemon refuses this app moved away, the removal its refusals
// tell is shown as it is (the daemon asking, then withdrawing), not as the
// last known; a refusal that tells nothing leaves the last one, marked; no
// request can be made meanwhile.
TEST(RemovalShellControllerTest, ARefusalThatTellsTheRemovalIsShownAsItIs) {
  ControllerFixture f;
  f.controller->apply(snap(State::none, "A", 5, 1));
  auto asked = snap(State::pending, "A", 5, 2, std::nullopt);
  asked.origin = "app_missing";
  asked.expiresAt = 1800000000;
  struct Step {
    const char *name;
    std::optional<RemovalSnapshot> told;
    const char *state;
    bool lastKnown;
  };
  auto withdrawn = snap(State::none, "A", 5, 4, std::nullopt);
  // The steps share one controller and must stay in this order. The older copy has seq 1 against
  // the seq 2 already seen, so the state stays pending, yet the mark goes away because this
  // refusal did tell something.
  const Step steps[] = {
      {"asked for", asked, "pending", false},
      {"told nothing", std::nullopt, "pending", true},
      {"an older copy", snap(State::none, "A", 5, 1, std::nullopt), "pending", false},
      {"withdrawn", withdrawn, "none", false},
  };
  for (const auto &step : steps) {
    f.controller->recordPollFailure(false, true, step.told);
    const Json page = RemovalPageState::make(f.controller->shell(), false);
    EXPECT_EQ(page["state"], step.state) << step.name;
    EXPECT_EQ(page["appMissing"], true) << step.name;
    EXPECT_EQ(page.contains("lastKnown"), step.lastKnown) << step.name;
    // The page may say pending here, but the shell does not count a removal as in progress while
    // the app is away.
    EXPECT_FALSE(f.controller->shell().removalInProgress()) << step.name;
    // Asks with the null account that the told snapshots carry, so that a differing account is not
    // what stops the request.
    f.controller->requestUninstall(std::nullopt, false);
    f.controller->cancelUninstall(std::nullopt, std::nullopt);
  }
  f.executor.runUntilIdle();
  EXPECT_TRUE(f.requests.empty());
  // What the refusal told of a removal does not outlive the app's return.
  f.controller->apply(snap(State::none, "A", 5, 5));
  const Json back = RemovalPageState::make(f.controller->shell(), false);
  EXPECT_FALSE(back.contains("appMissing"));
  EXPECT_FALSE(back.contains("lastKnown"));
  // A told status that is no poll failure of a moved app is not taken.
  f.controller->recordPollFailure(false, false, asked);
  // The told snapshot was pending, but without `appGone` it is ignored and the failed poll alone
  // decides the word.
  EXPECT_EQ(RemovalPageState::stateWord(f.controller->shell()), "unavailable");
}

// The controller is released between the request and its reply. The request still goes out once,
// and the reply must find no controller to act on instead of reaching a destroyed one.
TEST(RemovalShellControllerTest, AReplyAfterTheControllerWentIsDropped) {
  ControllerFixture f;
  f.controller->apply(snap(State::none, "A", 5, 1));
  f.reply = Json::parse(R"({"ok":true})");
  f.controller->requestUninstall("42", false);
  f.controller.reset();
  f.executor.runUntilIdle();
  EXPECT_EQ(f.requests.size(), 1u);
}

} // namespace
} // namespace qm
