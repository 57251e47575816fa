/*
 * Drives the web view bridge with page messages and checks what comes out on each side: daemon
 * requests, device setup calls, saved preferences, log lines and the scripts sent back to the
 * page. The fakes record calls in plain vectors, and the fixture passes the bridge callbacks that
 * read its own members, so a test changes a member and then sends the next message. Work moves
 * through manually run queues, so nothing queued happens until the executor is drained. A test
 * that needs two events to overlap queues both before draining.
 */
#include "app/bridge/WebViewBridge.h"

#include "app/notifications/HabitReminderPresenter.h"
#include "app/shell/AppLanguagePreference.h"
#include "app/shell/TrustedWebOrigins.h"
#include "base/dispatch/ManualExecutor.h"
#include "platform/fakes/FakeUpdater.h"
#include "platform/fakes/FakeUserDefaults.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace qm {
namespace {

using nlohmann::json;
using State = RemovalSnapshot::State;

// The gate accepts this address, so a test starts on a page that may receive events and has to
// change the address to see them dropped.
const std::string kTrustedURI = "https://quillmarch.example/app";

// Stands in for the web view. The address can be changed between messages to mimic navigation, and
// an empty one means no document has been committed yet. Scripts are stored in delivery order and
// never run, so tests compare their text.
struct FakePage : BridgePage {
  std::optional<std::string> uri = kTrustedURI;
  std::vector<std::string> scripts;
  std::optional<std::string> committedURI() const override { return uri; }
  void evaluate(const std::string &script) override { scripts.push_back(script); }
};

struct FakeDeviceSetup : BridgeDeviceSetup {
  std::vector<std::function<void()>> observers;
  std::vector<std::optional<bool>> onboarding;
  std::vector<DeviceSetupAction> performed;
  // Adopting and clearing share one list, so a test sees the order of the two as well as their
  // arguments.
  std::vector<std::string> credentialCalls;
  json state = {{"schema", 1}, {"daemon", {{"installed", true}, {"observedAgoMs", 5}}}};
  bool removable = false;
  bool installInFlight = false;
  int propertyReads = 0;
  // Holds the completion callback of a removal until the test calls it. While it is empty, the
  // bridge has not asked for a removal, which is how a refused request is recognised.
  std::function<void()> pendingRemoval;

  void addObserver(std::function<void()> observer) override {
    observers.push_back(std::move(observer));
  }
  void setOnboardingActive(std::optional<bool> active) override { onboarding.push_back(active); }
  void refreshFilterProperties() override { ++propertyReads; }
  json pageState() override { return state; }
  void perform(DeviceSetupAction action) override { performed.push_back(action); }
  bool filterRemovable() override { return removable; }
  bool daemonInstallInFlight() override { return installInFlight; }
  void removeFilter(std::function<void()> done) override { pendingRemoval = std::move(done); }
  void adoptLockInCredential(const std::string &token, const std::string &deviceId) override {
    credentialCalls.push_back("adopt " + token + " " + deviceId);
  }
  void clearLockInCredential(const std::string &reason) override {
    credentialCalls.push_back("clear " + reason);
  }
  // Mimics a change in the device setup. Observers run directly in this call, but what the bridge
  // posts as a result may still sit in a queue, so callers drain the executor before looking at
  // the scripts.
  void changed() {
    for (auto &observer : observers) {
      observer();
    }
  }
};

// Builds a removal state that the controller takes as news. The account is text on purpose: read
// as a number, "007" would become 7 and no longer match.
RemovalSnapshot snapshot(State state, std::string account = "007") {
  RemovalSnapshot s;
  s.state = state;
  s.launch = "run";
  s.launchOrder = 1;
  // The counter is static, so it keeps rising across calls and tests in the same process.
  // Snapshots must therefore be applied in the order they were built, or a later one would carry
  // the lower number.
  static std::uint64_t seq = 0;
  s.seq = ++seq; // each one newer than the last
  s.account = std::move(account);
  if (state == State::pending) {
    // Only a pending removal carries an action id, and the cancel case in the request table has to
    // send this same 5.
    s.actionId = 5;
  }
  return s;
}

json statusReply() {
  // The second domain packs a quote, a backslash, a newline and U+2028 (bytes E2 80 A8) into one
  // string, so a single reply exercises each kind of escaping the script needs.
  return {{"should_block", true},
          {"energy", 12},
          {"blocked_domains", json::array({"a.test", "q\"uo\\te\nline\xE2\x80\xA8sep"})},
          {"blocked_apps", json::array({"org.example.Game"})}};
}

// The bridge over fakes, with the main queue and the daemon client's queue
// both manual, so each hop is visible.
struct BridgeTest : ::testing::Test {
  // Must stay above the queue below, because members are initialised in declaration order and the
  // queue is made from this executor.
  dispatch::ManualExecutor executor;
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::vector<json> requests;
  // Answers get_status with the full status and any other request with a plain ok. The transport
  // looks this member up on each request, so a test can replace it at any time and the next
  // request gets the new answer.
  std::function<DaemonResult<json>(const json &)> reply = [](const json &request) {
    if (request["type"] == "get_status") {
      return DaemonResult<json>(statusReply());
    }
    return DaemonResult<json>(json{{"ok", true}});
  };
  std::vector<std::string> logged;
  std::shared_ptr<platform::FakeUserDefaults> defaults =
      std::make_shared<platform::FakeUserDefaults>();
  std::shared_ptr<platform::FakeUpdater> updater = std::make_shared<platform::FakeUpdater>();
  std::shared_ptr<FakeDeviceSetup> setup = std::make_shared<FakeDeviceSetup>();
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::shared_ptr<RemovalShellController> removal;
  std::shared_ptr<WebViewBridge> bridge;
  std::vector<std::string> opened;
  bool openSucceeds = true;
  std::vector<std::vector<std::string>> started;
  bool startSucceeds = true;
  std::function<void(std::optional<PickedApp>)> pickerDone;
  int pickersShown = 0;
  std::vector<bool> notificationAsks;
  // The router reads its time from here through a callback, so assigning a number moves the clock
  // without waiting.
  double linkClock = 0;
  std::shared_ptr<DeviceSetupLinkRouter> router = std::make_shared<DeviceSetupLinkRouter>(
      [this] { return linkClock; }, [] { return std::string("token-1"); });

  // Wires the parts in dependency order: the daemon client first, then the removal controller that
  // polls through it, then the bridge that uses both. The page and link router are attached last,
  // since they are set on a finished bridge. The callbacks capture the fixture, so it has to
  // outlive the work they do.
  BridgeTest() {
    DaemonClient::Env clientEnv;
    clientEnv.transport = [this](const json &request) {
      requests.push_back(request);
      return reply(request);
    };
    clientEnv.log = [](const std::string &) {};
    auto client = std::make_shared<DaemonClient>(clientEnv, executor.makeSerialQueue("client"));
    const log::Sink sink = [this](std::string_view line) { logged.emplace_back(line); };
    removal = RemovalShellController::create(client, main, sink);

    WebViewBridge::Env env;
    env.daemonClient = client;
    env.deviceSetup = setup;
    env.removalShell = removal;
    env.defaults = defaults;
    env.updater = updater;
    env.appVersion = "1.1.0";
    env.main = main;
    env.log = sink;
    env.notificationStatus = [this](bool request,
                                    std::function<void(NotificationAuthorizationState)> done) {
      // Answers at once and differently for the two kinds of question: just asking gives
      // notDetermined, requesting gives authorized. A mix-up between them would show in the
      // script.
      notificationAsks.push_back(request);
      done(request ? NotificationAuthorizationState::authorized
                   : NotificationAuthorizationState::notDetermined);
    };
    env.openURL = [this](const std::string &url) {
      opened.push_back(url);
      return openSucceeds;
    };
    env.startProgram = [this](const std::vector<std::string> &argv) {
      started.push_back(argv);
      return startSucceeds;
    };
    env.currentDesktop = "KDE";
    env.showAppPicker = [this](std::function<void(std::optional<PickedApp>)> done) {
      ++pickersShown;
      pickerDone = std::move(done);
    };
    bridge = WebViewBridge::create(env);
    bridge->setPage(page);
    bridge->setLinkRouter(router);
  }

  // Delivers one message and drains both queues, so the daemon's answer and its follow-up work are
  // finished on return. Tests that need something to happen in between call handleMessage
  // themselves.
  void send(const json &body) {
    bridge->handleMessage(body);
    executor.runUntilIdle();
  }
  bool loggedLine(const std::string &line) const {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }
  // Empties the list while returning it, so the next check sees only newer scripts. It reads
  // through the page pointer and must not be called after a test has reset that pointer.
  std::vector<std::string> takeScripts() { return std::exchange(page->scripts, {}); }
};

TEST_F(BridgeTest, MessagesBecomeExactlyTheirDaemonRequests) {
  struct Case {
    const char *name;
    json body;
    std::optional<RemovalSnapshot> removalShown;
    std::vector<json> expected;
  };
  // Each row gives a message and the exact requests it may cause. A device id that is not text is
  // left out while the token still goes, even an empty one; a missing token sends nothing. For
  // removals a wrongly typed field stops the whole request: account 7 or action id 1.5 yields an
  // empty list. The snapshots are built in row order, so their sequence numbers rise as the loop
  // applies them.
  const std::vector<Case> cases = {
      {"sign-in with device",
       {{"type", "auth_token"}, {"token", "tok"}, {"device_id", "dev-1"}},
       {},
       {{{"type", "set_auth_token"}, {"token", "tok"}, {"device_id", "dev-1"}}}},
      {"device id not text",
       {{"type", "auth_token"}, {"token", ""}, {"device_id", 42}},
       {},
       {{{"type", "set_auth_token"}, {"token", ""}}}},
      {"no token", {{"type", "auth_token"}}, {}, {}},
      {"force sync", {{"type", "force_sync"}}, {}, {{{"type", "force_sync"}}}},
      {"blocking status", {{"type", "get_blocking_status"}}, {}, {{{"type", "get_status"}}}},
      {"uninstall",
       {{"type", "request_uninstall"}, {"account", "007"}},
       snapshot(State::none),
       {{{"type", "queue_removal"}, {"origin", "in_app"}, {"account", "007"}}}},
      {"uninstall, account a number",
       {{"type", "request_uninstall"}, {"account", 7}},
       snapshot(State::none),
       {}},
      {"cancel",
       {{"type", "cancel_uninstall"}, {"account", "007"}, {"actionId", 5}},
       snapshot(State::pending),
       {{{"type", "cancel_removal"}, {"action_id", 5}, {"account", "007"}}}},
      {"cancel, action id fractional",
       {{"type", "cancel_uninstall"}, {"account", "007"}, {"actionId", 1.5}},
       snapshot(State::pending),
       {}},
      {"array body", json::array({"force_sync"}), {}, {}},
      {"string body", "force_sync", {}, {}},
      {"empty body", json::object(), {}, {}},
      {"type a number", {{"type", 3}}, {}, {}},
      {"unknown type", {{"type", "format_disk"}}, {}, {}},
  };
  // One bridge serves all rows, so a removal state applied for one row stays in force for the
  // later rows that give none. The recorded requests are cleared first, so a row is judged by its
  // own traffic alone.
  for (const Case &c : cases) {
    requests.clear();
    if (c.removalShown) {
      removal->apply(c.removalShown);
    }
    send(c.body);
    EXPECT_EQ(requests, c.expected) << c.name;
  }
}

TEST_F(BridgeTest, SignInLogsNeverTheTokenAndRespectsALaterLogout) {
  send({{"type", "auth_token"}, {"token", "sécret"}, {"device_id", "d"}});
  // The logged length counts characters, not bytes: "sécret" has 6 characters but takes 7 bytes in
  // UTF-8, because é needs two.
  EXPECT_TRUE(loggedLine("[QuillmarchMac] auth_token bridge: forwarding (len=6, deviceBound=true) "
                         "to daemon"));
  EXPECT_TRUE(loggedLine("[QuillmarchMac] auth_token bridge: daemon accepted token"));
  EXPECT_FALSE(HabitReminderPresenter::isSignedOut(*defaults));
  EXPECT_EQ(setup->credentialCalls, std::vector<std::string>{"adopt sécret d"});
  for (const auto &line : logged) {
    EXPECT_EQ(line.find("sécret"), std::string::npos) << line;
  }

  // A logout lands while the next sign-in is still on its way to the daemon.
  bridge->handleMessage({{"type", "auth_token"}, {"token", "t2"}});
  // Both messages are queued before anything runs, so the daemon's acceptance arrives when the
  // logout has already been handled. The late acceptance must not mark the user as signed in
  // again, or reminders would start for someone who has left.
  bridge->handleMessage({{"type", "logout"}});
  executor.runUntilIdle();
  EXPECT_TRUE(HabitReminderPresenter::isSignedOut(*defaults));
  EXPECT_TRUE(loggedLine("[QuillmarchMac] auth_token bridge: accept landed after a logout; habit "
                         "reminders stay suppressed"));
  EXPECT_EQ(setup->onboarding.back(), std::nullopt);

  // An answer holding an error object counts as a rejection even though the transport itself
  // succeeded. The newline in the text must not split the log entry in two.
  reply = [](const json &) { return DaemonResult<json>(json{{"error", "bad\ntoken"}}); };
  send({{"type", "auth_token"}, {"token", "t3"}});
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string &line) {
    return line.starts_with("[QuillmarchMac] auth_token bridge: daemon rejected: ") &&
           line.find('\n') == std::string::npos;
  }));
}

TEST_F(BridgeTest, ADaemonRefusalIsLoggedWithWhatBreaksALineEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"bad\ntoken", "bad\\ntoken"},
      {"bad\xe2\x80\xa8token", "bad\\u2028token"},
      {"bad\xe2\x80\xa9token", "bad\\u2029token"},
      {"bad\xc2\x85token", "bad\\u0085token"},
      {"bad\xe2\x80\xaetoken", "bad\\u202etoken"},
      {"bad\xe2\x81\xa6token", "bad\\u2066token"},
  };
  for (const auto &[text, shown] : cases) {
    logged.clear();
    // The lambda takes its own copy of the text, as it is stored in the fixture and outlives this
    // pass of the loop.
    reply = [text = text](const json &) { return DaemonResult<json>(json{{"error", text}}); };
    send({{"type", "auth_token"}, {"token", "t"}});
    EXPECT_TRUE(
        loggedLine("[QuillmarchMac] auth_token bridge: daemon rejected: rejected(" + shown + ")"))
        << testing::PrintToString(logged);
  }
}

// A committed removal still lets the token through, which the single request shows. Once the
// removal is finishing, the token stays here and the stored credential is cleared instead, with
// the reason passed along.
TEST_F(BridgeTest, AFinishingRemovalKeepsTheTokenFromTheDaemon) {
  removal->apply(snapshot(State::committed));
  send({{"type", "auth_token"}, {"token", "tok"}});
  EXPECT_EQ(requests.size(), 1u);

  removal->apply(snapshot(State::finishing));
  requests.clear();
  setup->credentialCalls.clear();
  send({{"type", "auth_token"}, {"token", "tok"}});
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(setup->credentialCalls, std::vector<std::string>{"clear removal finishing"});
  EXPECT_TRUE(
      loggedLine("[QuillmarchMac] auth_token bridge: removal finishing, token not forwarded"));
}

TEST_F(BridgeTest, BlockingStatusKeepsOddDomainsIntactAndPassesTheGate) {
  // The daemon already answered: the status's removal state changes nothing.
  removal->apply(std::nullopt);
  executor.runUntilIdle();
  takeScripts();
  send({{"type", "get_blocking_status"}});
  const auto scripts = takeScripts();
  ASSERT_EQ(scripts.size(), 1u);
  // The whole script is compared, so spacing counts too. The integer energy 12 is written as 12.0,
  // and U+2028 becomes an escape because older JavaScript engines treat the raw character as a
  // line end inside a string.
  EXPECT_EQ(scripts[0], "window.dispatchEvent(new CustomEvent('quillmarch_blocking_status', {\n"
                        "    detail: {\n"
                        "        blocking: true,\n"
                        "        energy: 12.0,\n"
                        "        blockedDomains: [\"a.test\",\"q\\\"uo\\\\te\\nline\\u2028sep\"],\n"
                        "        blockedApps: [\"org.example.Game\"]\n"
                        "    }\n"
                        "}));");

  // The user's lists never reach a page that is not the web app.
  page->uri = "https://outside.test/";
  send({{"type", "get_blocking_status"}});
  EXPECT_TRUE(takeScripts().empty());

  page->uri = kTrustedURI;
  // When the daemon can't be reached the page gets no event at all, rather than one with empty
  // lists that would look like nothing is blocked.
  reply = [](const json &) { return DaemonResult<json>(DaemonError::connectionFailed()); };
  send({{"type", "get_blocking_status"}});
  EXPECT_TRUE(takeScripts().empty());
}

TEST_F(BridgeTest, ACommittedRemovalInThePagesStatusAnswerIsTheAppsOwn) {
  // The daemon counts this answer as the app having seen the commit and may
  // go away before the app's own poll asks again.
  reply = [](const json &request) {
    json status = statusReply();
    if (request["type"] == "get_status") {
      status["removal"] = {{"state", "committed"},
                           {"launch", "L"},
                           {"launch_order", 1},
                           {"seq", 3},
                           {"account", "007"}};
    }
    return DaemonResult<json>(status);
  };
  // Only the page's question reaches the daemon here; no poll of the app's own has run. The
  // removal controller must therefore learn of the commit from this very answer.
  send({{"type", "get_blocking_status"}});
  takeScripts();
  // A lost daemon means "removed" only because the commit was seen before it. The order of these
  // two steps is what the test is about.
  removal->recordPollFailure(true); // the daemon is gone
  send({{"type", "get_removal_state"}});
  const auto scripts = takeScripts();
  ASSERT_FALSE(scripts.empty());
  EXPECT_NE(scripts.back().find(R"("state":"removed")"), std::string::npos) << scripts.back();
}

TEST_F(BridgeTest, TheGateFollowsTheCommittedPage) {
  const std::string line =
      "[WebViewBridge] Dropping native → web delivery: current document is not bridge-trusted";
  // Counts over the whole test without clearing the log, so the expected number grows by one per
  // visit to an untrusted document.
  const auto linesLogged = [&] { return std::count(logged.begin(), logged.end(), line); };
  // Before any page has loaded, events wait for none and nothing is logged.
  page->uri = std::nullopt;
  send({{"type", "get_removal_state"}});
  send({{"type", "get_removal_state"}});
  EXPECT_TRUE(takeScripts().empty());
  EXPECT_EQ(linesLogged(), 0);
  // Each untrusted document is logged once, however many events it drops.
  long expected = 0;
  // The first address differs from the trusted one by its subdomain, the second also by its plain
  // http scheme, and both have to be refused.
  for (const std::string &uri :
       {"https://help.quillmarch.example/", "http://quillmarch.example/"}) {
    page->uri = uri;
    send({{"type", "get_removal_state"}});
    send({{"type", "get_removal_state"}});
    EXPECT_TRUE(takeScripts().empty()) << uri;
    EXPECT_EQ(linesLogged(), ++expected) << uri;
  }
  // The event gets through here, and passing through a trusted document also ends the earlier
  // visit. That is why the same http address is logged a second time below.
  page->uri = kTrustedURI;
  send({{"type", "get_removal_state"}});
  EXPECT_EQ(takeScripts().size(), 1u);
  // Away again on the same host: a new visit, logged again.
  page->uri = "http://quillmarch.example/";
  send({{"type", "get_removal_state"}});
  EXPECT_EQ(linesLogged(), ++expected);
  page->uri = kTrustedURI;

  page.reset(); // the window went: nothing to deliver to, nothing logged
  logged.clear();
  send({{"type", "get_removal_state"}});
  EXPECT_TRUE(logged.empty());
}

TEST_F(BridgeTest, RepeatedStatesArePostedOnceUnlessAsked) {
  // The first notice finds nothing posted so far, so both states go out. Later notices are
  // compared with what was last posted.
  setup->changed();
  executor.runUntilIdle();
  auto scripts = takeScripts();
  ASSERT_EQ(scripts.size(), 2u); // device setup, then removal (it carries filterRemovable)
  EXPECT_NE(scripts[0].find("quillmarch_device_setup_state"), std::string::npos);
  EXPECT_NE(scripts[1].find("quillmarch_removal_state"), std::string::npos);

  // Only the observation age moved: same key, nothing posted.
  setup->state["daemon"]["observedAgoMs"] = 900;
  setup->changed();
  removal->apply(std::nullopt);
  executor.runUntilIdle();
  EXPECT_TRUE(takeScripts().empty());

  // The page's own questions always get an answer.
  send({{"type", "get_device_setup_state"}});
  send({{"type", "get_removal_state"}});
  scripts = takeScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("\"observedAgoMs\":900"), std::string::npos);
  // Two change notices and two questions have led to a single fresh read of the filter properties.
  EXPECT_EQ(setup->propertyReads, 1);

  // filterRemovable follows the device setup into the removal state.
  setup->removable = true;
  setup->changed();
  executor.runUntilIdle();
  scripts = takeScripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("\"filterRemovable\":true"), std::string::npos);
}

TEST_F(BridgeTest, SetupActionsAndOnboardingSignals) {
  send({{"type", "setup_activate_filter"}});
  EXPECT_EQ(setup->performed, std::vector{DeviceSetupAction::activateFilter});
  EXPECT_EQ(takeScripts().size(), 1u);
  // An unknown name after the setup prefix is ignored: the count stays at the one action already
  // performed.
  send({{"type", "setup_format_disk"}});
  EXPECT_EQ(setup->performed.size(), 1u);

  send({{"type", "onboarding_active"}});
  send({{"type", "onboarding_inactive"}});
  // Unknown is a third value beside true and false, passed on as an empty optional rather than
  // dropped.
  send({{"type", "onboarding_unknown"}});
  EXPECT_EQ(setup->onboarding, (std::vector<std::optional<bool>>{true, false, std::nullopt}));
}

TEST_F(BridgeTest, LocalePreference) {
  const std::string key = AppLanguagePreference::kDefaultsKey;
  send({{"type", "set_locale_preference"}, {"preference", "zh-Hans"}});
  EXPECT_EQ(defaults->stringValue(key), "zh-Hans");
  // An unsupported language, a value that is not text and a missing value are all refused, and the
  // earlier choice survives. The log is cleared in each pass so that an older line can't satisfy
  // the check.
  for (const json &body : {json{{"type", "set_locale_preference"}, {"preference", "fr"}},
                           json{{"type", "set_locale_preference"}, {"preference", 1}},
                           json{{"type", "set_locale_preference"}}}) {
    logged.clear();
    send(body);
    EXPECT_EQ(defaults->stringValue(key), "zh-Hans") << body.dump();
    EXPECT_TRUE(loggedLine("[WebViewBridge] set_locale_preference: ignoring an unsupported value"));
  }
  // Choosing the system language deletes the key instead of storing a word for it, so a missing
  // key means there is no override.
  send({{"type", "set_locale_preference"}, {"preference", "system"}});
  EXPECT_FALSE(defaults->value(key));
}

TEST_F(BridgeTest, AppPicker) {
  send({{"type", "pick_app"}, {"platform", "windows"}});
  EXPECT_EQ(pickersShown, 0);
  EXPECT_TRUE(loggedLine("[WebViewBridge] Ignoring pick_app for another platform: windows"));

  // A platform that is missing, not text or empty counts as this one; only a different non-empty
  // name is turned away.
  for (const json &body : {json{{"type", "pick_app"}}, json{{"type", "pick_app"}, {"platform", 7}},
                           json{{"type", "pick_app"}, {"platform", ""}},
                           json{{"type", "pick_app"}, {"platform", "macos"}}}) {
    const int before = pickersShown;
    send(body);
    EXPECT_EQ(pickersShown, before + 1) << body.dump();
    // Ending each picker matters: while one is open, the next request would be ignored and the
    // count would not rise.
    auto done = std::exchange(pickerDone, nullptr);
    done(std::nullopt); // cancelled: nothing posted
  }
  EXPECT_TRUE(takeScripts().empty());

  send({{"type", "pick_app"}});
  send({{"type", "pick_app"}});
  EXPECT_TRUE(loggedLine("[WebViewBridge] pick_app: a picker is already open"));
  EXPECT_TRUE(bridge->appPickerOpen());
  // The event is posted within this call, so the executor is not drained before the check. The
  // third field is empty and is left out of the JSON rather than written as null.
  pickerDone(PickedApp{"org.example.Editor", "Editor", std::nullopt});
  EXPECT_FALSE(bridge->appPickerOpen());
  EXPECT_EQ(takeScripts(), std::vector<std::string>{
                               "window.dispatchEvent(new CustomEvent('quillmarch_app_picked', "
                               "{ detail: {\"bundle_id\":\"org.example.Editor\",\"name\":"
                               "\"Editor\"} }));"});
}

TEST_F(BridgeTest, NavigationPendingOnlyWhileTheLinkIsFresh) {
  bridge->didFinishLoad();
  executor.runUntilIdle();
  EXPECT_EQ(takeScripts(), std::vector<std::string>{"window.dispatchEvent(new CustomEvent('"
                                                    "quillmarch_request_onboarding_state'));"});

  // The link is parked at time 0. At 120 it still counts as fresh and the pending event follows
  // the onboarding question; at 121 it is too old, the page hears only the question, and the inbox
  // no longer holds it.
  router->park();
  linkClock = 120;
  bridge->didFinishLoad();
  executor.runUntilIdle();
  EXPECT_EQ(takeScripts().back(),
            "window.dispatchEvent(new CustomEvent('quillmarch_navigation_pending'));");

  linkClock = 121;
  bridge->didFinishLoad();
  executor.runUntilIdle();
  EXPECT_EQ(takeScripts().size(), 1u); // the onboarding question only
  EXPECT_FALSE(router->inbox().pending);
}

TEST_F(BridgeTest, LifecycleLeavesOnboardingUnknown) {
  // A new document and a crashed page process each make the earlier onboarding answer worthless,
  // so both report it as unknown, directly and without waiting for a queue.
  bridge->didCommitLoad();
  bridge->contentProcessTerminated();
  EXPECT_EQ(setup->onboarding, (std::vector<std::optional<bool>>{std::nullopt, std::nullopt}));
  bridge->didFailLoad();
  executor.runUntilIdle();
  // All three calls together lead to one script.
  EXPECT_EQ(takeScripts().size(), 1u);
}

TEST_F(BridgeTest, FilterRemoval) {
  send({{"type", "remove_network_filter"}});
  EXPECT_FALSE(setup->pendingRemoval);
  EXPECT_TRUE(loggedLine("[WebViewBridge] remove_network_filter ignored: a blocking service is "
                         "installed or there is no filter"));

  setup->removable = true;
  send({{"type", "remove_network_filter"}});
  ASSERT_TRUE(setup->pendingRemoval);
  // The page is given the current state first, so the event after the removal completes is a true
  // repeat. It has to be forced out, because an unchanged state would otherwise be held back.
  send({{"type", "get_removal_state"}});
  takeScripts();
  setup->pendingRemoval();
  executor.runUntilIdle();
  EXPECT_EQ(setup->propertyReads, 1);
  EXPECT_EQ(takeScripts().size(), 1u); // posted again although unchanged
}

TEST_F(BridgeTest, UpdaterNotificationsAndOutsideAddresses) {
  send({{"type", "set_updater_auto_checks_on"}});
  send({{"type", "updater_check_now"}});
  EXPECT_TRUE(updater->automaticChecks);
  EXPECT_EQ(updater->checks, 1);
  // Each of the two updater messages is answered with an event, and the first already shows the
  // new setting.
  auto scripts = takeScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("\"automaticChecks\":true,\"available\":true"), std::string::npos);

  send({{"type", "get_notification_status"}});
  send({{"type", "request_notification_permission"}});
  EXPECT_EQ(notificationAsks, (std::vector<bool>{false, true}));
  scripts = takeScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[1].find("authorization: 'authorized'"), std::string::npos);

  send({{"type", "open_extension_store"}});
  EXPECT_EQ(opened, std::vector<std::string>{std::string(WebAppDeployment::extensionStoreURL)});
  // The desktop's own settings program first; the first that starts ends it.
  send({{"type", "open_notification_settings"}});
  EXPECT_EQ(started,
            (std::vector<std::vector<std::string>>{{"systemsettings", "kcm_notifications"}}));
  // With no program starting, the bridge has to go through the desktop's whole list in order
  // before it logs the failure.
  startSucceeds = false;
  started.clear();
  send({{"type", "open_notification_settings"}});
  EXPECT_EQ(started, NotificationHelper::settingsCommands("KDE"));
  EXPECT_TRUE(loggedLine("[WebViewBridge] open_notification_settings: no settings program of "
                         "this desktop could be started"));
}

TEST_F(BridgeTest, WorkQueuedForAGoneBridgeDoesNothing) {
  bridge->handleMessage({{"type", "get_removal_state"}});
  bridge->handleMessage({{"type", "setup_install_daemon"}});
  // Drops the test's hold on the bridge while both messages are still queued. The queued work must
  // neither keep the bridge alive nor touch it once it is gone, so no action is performed and no
  // script is sent.
  bridge.reset();
  executor.runUntilIdle();
  EXPECT_TRUE(setup->performed.empty());
  EXPECT_TRUE(page->scripts.empty());
}

} // namespace
} // namespace qm
