// The real daemon syncing its policy from the fake backend over HTTP. Each
// test re-runs itself inside the sandbox, where it starts the fake backend
// and the fake DNS server on the sandbox's loopback, seeds state.json, starts
// the daemon in dev mode and reads the files it writes.

#include "daemon/core/BlockingState.h"
#include "daemon/core/ControlPlaneFloor.h"
#include "daemon/dns/FilterState.h"
#include "support/AppStandIn.h"
#include "support/ExecArgs.h"
#include "support/FakeBackend.h"
#include "support/FakeDnsServer.h"
#include "support/StandInNetwork.h"
#include "support/WaitFor.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::waitFor;

constexpr const char *innerVariable = "QM_ENGINE_SYNC_TEST_INNER";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path statePath = stateDir / "state.json";
const fs::path filterStatePath = stateDir / "filter_state.json";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";

std::string shellQuoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Runs `command` through the shell; (exit status, stdout and stderr).
std::pair<int, std::string> run(const std::string &command) {
  std::string output;
  FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return {-1, output};
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::optional<std::string> readText(const fs::path &path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<BlockingState> readState() {
  auto text = readText(statePath);
  return text ? BlockingState::decode(*text) : std::nullopt;
}

std::optional<FilterState> readFilterState() {
  auto text = readText(filterStatePath);
  return text ? FilterState::decode(*text) : std::nullopt;
}

std::string daemonLog() { return readText(logPath).value_or("(no log)"); }

bool logHas(const std::string &text) {
  auto log = readText(logPath);
  return log && log->find(text) != std::string::npos;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// A served frame: blocking on with the given domains and energy.
json frame(const std::vector<std::string> &domains, double energy) {
  json body = fakes::FakeBackend::defaultBlockingState();
  body["should_block"] = true;
  body["energy"] = energy;
  body["blocked_domains"] = domains;
  return body;
}

// The daemon as a child process, in dev mode, talking to `apiURL`.
class Daemon {
public:
  explicit Daemon(const std::string &apiURL) {
    testing::installAppStandIn();
    const testing::ExecArgs daemon(
        {QM_DAEMON_PATH}, {{"QUILLMARCH_DAEMON_MODE", "dev"}, {"QUILLMARCH_API_URL", apiURL}});
    pid_ = ::fork();
    if (pid_ == 0) {
      daemon.exec();
    }
  }
  ~Daemon() { stop(); }

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
};

class EngineSyncTest : public ::testing::Test {
protected:
  // Outside the sandbox: runs this very test inside it and reports its result.
  // Inside: prepares the fakes and sets `inside`; the test body runs only then.
  void enterSandbox(bool &inside) {
    inside = std::getenv(innerVariable) != nullptr;
    if (inside) {
      prepareInside();
      return;
    }
    if (::geteuid() != 0) {
      GTEST_SKIP() << "system tests run the daemon as root";
    }
    if (run("unshare --mount --net true").first != 0) {
      GTEST_SKIP() << "unshare cannot create mount and network namespaces here";
    }
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const auto [status, output] = run(shellQuoted(QM_SANDBOX_SCRIPT) + " env " + innerVariable +
                                      "=1 " + shellQuoted(self) + " " + shellQuoted(filter));
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }

  // Outside the sandbox: runs this test inside it, and false. Inside: true.
  bool insideSandbox() {
    bool inside = false;
    enterSandbox(inside);
    return inside;
  }

  void prepareInside() {
    backend = std::make_unique<fakes::FakeBackend>();
    // The daemon's resolver reads /etc/resolv.conf; only the fake answers.
    dns = testing::networksDnsServer(QM_STAND_IN_SCRIPT, QM_STAND_IN_SERVERS);
    ASSERT_TRUE(dns);
    dns->addAddress("one.example", fakes::FakeDnsServer::kTypeA, "192.0.2.1");
    dns->addAddress("two.example", fakes::FakeDnsServer::kTypeA, "192.0.2.2");
    fs::create_directories(stateDir);
  }

  // A state.json of a signed-in device that never synced.
  static void seedSignedInState() {
    BlockingState state;
    state.authToken = "system-test-token";
    state.shouldBlock = false;
    state.energy = 10;
    ASSERT_TRUE(BlockingState::writeChecked(state, statePath.string()));
  }

  // A signed-in device served the one-domain frame, before its daemon starts.
  void serveFirstFrame() {
    seedSignedInState();
    backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::json(frame({"one.example"}, 7)));
  }

  // Both files hold the one-domain frame's policy.
  static bool filesFollowFirstFrame() { return filesFollow({"one.example"}, 7, {"192.0.2.1"}); }

  // Both files hold the two-domain frame's policy.
  static bool filesFollowTwoDomainFrame() {
    return filesFollow({"one.example", "two.example"}, 3, {"192.0.2.1", "192.0.2.2"});
  }

  // Both files hold the frame's policy (and the addresses the fake DNS gave).
  static bool filesFollow(const std::vector<std::string> &domains, double energy,
                          const std::vector<std::string> &addresses) {
    const auto state = readState();
    const auto filter = readFilterState();
    return state && filter && state->lastSync && state->shouldBlock && state->energy == energy &&
           state->blockedDomains == domains && sorted(state->resolvedIPs) == addresses &&
           filter->shouldBlock && filter->enforce &&
           sorted(filter->blockedDomains) == sorted(domains) &&
           sorted(filter->blockedIPs) == addresses;
  }

  std::unique_ptr<fakes::FakeBackend> backend;
  std::unique_ptr<fakes::FakeDnsServer> dns;
};

TEST_F(EngineSyncTest, BothFilesFollowTheServedFrame) {
  if (!insideSandbox()) {
    return;
  }
  serveFirstFrame();
  {
    Daemon daemon(backend->baseURL());
    EXPECT_TRUE(waitFor(20, filesFollowFirstFrame)) << daemonLog();
    ASSERT_TRUE(backend->waitForRequests("/tasks/blocking-state/", 1, std::chrono::seconds(1)));
    EXPECT_EQ(backend->requestsTo("/tasks/blocking-state/")[0].header("Authorization"),
              "Token system-test-token");
  }

  // The backend changes the frame before the next daemon's start-up poll.
  backend->on("GET", "/tasks/blocking-state/",
              fakes::FakeReply::json(frame({"one.example", "two.example"}, 3)));
  Daemon daemon(backend->baseURL());
  EXPECT_TRUE(waitFor(20, filesFollowTwoDomainFrame)) << daemonLog();
}

// A Linux daemon looks up the services a Linux desktop uses and no host of
// another platform's maker.
TEST_F(EngineSyncTest, TheFirstResolutionAsksForTheBlockedDomainAndTheLinuxFloorOnly) {
  if (!insideSandbox()) {
    return;
  }
  serveFirstFrame();
  const auto floor = ControlPlaneFloor::staticFloor();
  Daemon daemon(backend->baseURL());
  const auto askedAll = [&] {
    const auto asked = dns->namesAsked();
    return asked.contains("one.example") &&
           std::ranges::all_of(floor,
                               [&](const std::string &host) { return asked.contains(host); });
  };
  // The floor is resolved right after the policy's domains, in one cycle.
  EXPECT_TRUE(waitFor(15, askedAll)) << daemonLog();
  for (const std::string &name : dns->namesAsked()) {
    EXPECT_FALSE(name.ends_with("apple.com")) << name;
  }
  EXPECT_TRUE(waitFor(5, filesFollowFirstFrame)) << daemonLog();
  EXPECT_EQ(daemonLog().find("apple.com"), std::string::npos) << daemonLog();
}

TEST_F(EngineSyncTest, APushedFrameReachesBothFilesWithoutAPoll) {
  if (!insideSandbox()) {
    return;
  }
  serveFirstFrame();
  Daemon daemon(backend->baseURL());
  ASSERT_TRUE(waitFor(20, filesFollowFirstFrame)) << daemonLog();
  ASSERT_TRUE(backend->events().waitForConnections(1, std::chrono::seconds(10))) << daemonLog();
  const std::size_t polls = backend->requestsTo("/tasks/blocking-state/").size();

  backend->events().pushEnvelope("blocking_state_changed", frame({"one.example", "two.example"}, 3),
                                 42);
  EXPECT_TRUE(waitFor(2, filesFollowTwoDomainFrame)) << daemonLog();
  EXPECT_EQ(backend->requestsTo("/tasks/blocking-state/").size(), polls);
  EXPECT_EQ(backend->requestsTo("/tasks/events/").at(0).header("Authorization"),
            "Token system-test-token");
  EXPECT_EQ(readState()->lastSSEEventId, 42);
}

TEST_F(EngineSyncTest, AnOwnedWebSessionInTheFrameIsClosedAndLeavesTheState) {
  if (!insideSandbox()) {
    return;
  }
  BlockingState state;
  state.authToken = "system-test-token";
  state.deviceId = "device-1";
  ASSERT_TRUE(BlockingState::writeChecked(state, statePath.string()));
  json body = fakes::FakeBackend::defaultBlockingState();
  body["web_metering_owner"] = "daemon";
  body["state_gen"] = 10;
  body["enforcement_gen"] = 3;
  body["active_sessions"] = json::array({{{"id", "web-session-1"},
                                          {"device_id", "device-1"},
                                          {"is_web", true},
                                          {"tracked_ref", "video.example"},
                                          {"daemon_owned", true}}});
  backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::json(body));
  // Every CLOSE fails until the adopted row has been seen in state.json: a
  // CLOSE taken at once would remove it before a busy machine lets this
  // process look.
  backend->on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json({}, 500));
  Daemon daemon(backend->baseURL());

  const auto rowStored = [] {
    const auto stored = readState();
    return stored && stored->webSessions && stored->webSessions->size() == 1 &&
           stored->webSessions->front().sessionId == "web-session-1" &&
           stored->webSessions->front().adoptedOrphan == true;
  };
  ASSERT_TRUE(waitFor(20, rowStored)) << daemonLog();
  // The reply changes only once the daemon has taken the refusal: a request
  // is recorded as it arrives, before its reply is chosen.
  ASSERT_TRUE(waitFor(20, [] { return logHas("web CLOSE keep+retry"); })) << daemonLog();
  backend->on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json({}));
  // The daemon retries on its back-off (2 s, then doubling).
  EXPECT_TRUE(waitFor(30, [] {
    const auto stored = readState();
    return stored && stored->webSessions && stored->webSessions->empty();
  })) << daemonLog();
  EXPECT_GE(backend->requestsTo("/tasks/auto-track/close/").size(), 2u);
  for (const auto &close : backend->requestsTo("/tasks/auto-track/close/")) {
    const json sent = json::parse(close.body);
    EXPECT_EQ(sent["session_id"], "web-session-1");
    EXPECT_EQ(sent["reason"], "device_confirmed");
    EXPECT_EQ(close.header("Authorization"), "Token system-test-token");
  }
  // The log pump writes a line a moment after the daemon's state moved.
  EXPECT_TRUE(waitFor(10, [] {
    return logHas("web row removed (close ok): session=web-session-1 domain=video.example");
  })) << daemonLog();
}

TEST_F(EngineSyncTest, KeepsTheLastPolicyWhenTheBackendStops) {
  if (!insideSandbox()) {
    return;
  }
  serveFirstFrame();
  Daemon daemon(backend->baseURL());
  ASSERT_TRUE(waitFor(20, filesFollowFirstFrame)) << daemonLog();
  const auto synced = readState();

  backend.reset();
  // One real poll: the sync timer fires 30 s after start.
  ASSERT_TRUE(waitFor(45, [] { return logHas("Sync failed: "); })) << daemonLog();
  EXPECT_TRUE(filesFollowFirstFrame());
  EXPECT_EQ(readState()->lastSync, synced->lastSync);
  EXPECT_FALSE(logHas("fail-closed"));
}

TEST_F(EngineSyncTest, FirstBootWithoutALeaseSendsALeaseMissingHeartbeatAfterTwentySeconds) {
  if (!insideSandbox()) {
    return;
  }
  BlockingState state;
  state.authToken = "system-test-token";
  state.deviceId = "device-7";
  ASSERT_TRUE(BlockingState::writeChecked(state, statePath.string()));
  backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::json(frame({"one.example"}, 7)));
  backend->on("POST", "/tasks/lock-in/heartbeat/", fakes::FakeReply::json(json::object()));
  backend->on("POST", "/tasks/lock-in/observations/", fakes::FakeReply::json(json::object()));
  Daemon daemon(backend->baseURL());

  // No filter_state.json before this daemon: the boot records a missing lease,
  // durably and readable by root only.
  const fs::path marker = stateDir / "lock_in_lease_missing.json";
  ASSERT_TRUE(waitFor(20, [&] { return fs::exists(marker); })) << daemonLog();
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(backend->waitForRequests("/tasks/lock-in/heartbeat/", 1, std::chrono::seconds(40)))
      << daemonLog();
  const auto heartbeat = json::parse(backend->requestsTo("/tasks/lock-in/heartbeat/")[0].body);
  EXPECT_EQ(heartbeat["device_id"], "device-7");
  EXPECT_EQ(heartbeat["lease_missing"], true);
  EXPECT_FALSE(heartbeat["boot_session_uuid"].get<std::string>().empty());
  EXPECT_EQ(backend->requestsTo("/tasks/lock-in/heartbeat/")[0].header("Authorization"),
            "Token system-test-token");
  EXPECT_FALSE(logHas("system-test-token"));
}

TEST_F(EngineSyncTest, CorruptStateIsMovedAsideAndTheDaemonStartsOnDefaults) {
  if (!insideSandbox()) {
    return;
  }
  const std::string garbage = "{\"authToken\": \"tok\", \"shouldBlock\": ";
  std::ofstream(statePath) << garbage;
  Daemon daemon(backend->baseURL());
  ASSERT_TRUE(waitFor(20, [] { return logHas(" running (pid "); })) << daemonLog();

  std::vector<fs::path> movedAside;
  for (const auto &entry : fs::directory_iterator(stateDir)) {
    if (entry.path().filename().string().starts_with("state.json.corrupt.")) {
      movedAside.push_back(entry.path());
    }
  }
  ASSERT_EQ(movedAside.size(), 1u);
  // "state.json.corrupt.<seconds>.<pid>", the pid being the daemon's.
  const std::string name = movedAside[0].filename().string();
  const std::string suffix = "." + std::to_string(daemon.pid());
  EXPECT_TRUE(name.ends_with(suffix)) << name;
  const std::string seconds =
      name.substr(std::string("state.json.corrupt.").size(),
                  name.size() - std::string("state.json.corrupt.").size() - suffix.size());
  EXPECT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(readText(movedAside[0]), garbage);
  // Without a token on the defaults nothing is polled.
  EXPECT_TRUE(backend->requestsTo("/tasks/blocking-state/").empty());
}

TEST_F(EngineSyncTest, ARefusedTokenOfADeletedAccountLatchesInertUntilTheAccountIsActive) {
  if (!insideSandbox()) {
    return;
  }
  using fakes::FakeBackend;
  BlockingState state;
  state.authToken = "system-test-token";
  state.shouldBlock = true;
  state.energy = 10;
  state.blockedDomains = {"one.example"};
  state.lastSync = static_cast<double>(std::time(nullptr)) - 60;
  ASSERT_TRUE(BlockingState::writeChecked(state, statePath.string()));
  backend->on("GET", FakeBackend::blockingStatePath,
              fakes::FakeReply::json({{"detail", "Invalid token."}}, 401));
  backend->on("GET", FakeBackend::accountDeletionStatusPath,
              fakes::FakeReply::json(FakeBackend::accountDeletionStatus(true, "deleted")));
  {
    Daemon daemon(backend->baseURL());
    // The refused start-up poll keeps the policy on disk; the first timer
    // tick asks whether the account is gone, and the answer drops every block.
    ASSERT_TRUE(waitFor(50, [] {
      const auto latched = readState();
      return latched && latched->accountDeletedAt;
    })) << daemonLog();
    EXPECT_TRUE(waitFor(5, [] {
      const auto filter = readFilterState();
      return filter && !filter->shouldBlock && filter->blockedDomains.empty() &&
             filter->blockedIPs.empty();
    })) << readText(filterStatePath).value_or("(no filter state)");
    const auto latched = readState();
    EXPECT_FALSE(latched->shouldBlock);
    EXPECT_TRUE(latched->blockedDomains.empty());
    EXPECT_TRUE(latched->accountDeletedTokenFingerprint);
    EXPECT_TRUE(waitFor(10, [] {
      return logHas("ACCOUNT DELETED (server-confirmed deleted:true)");
    })) << daemonLog();
    const auto asked = backend->requestsTo(FakeBackend::accountDeletionStatusPath);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].header("Authorization"), "Token system-test-token");
  }

  // The next daemon boots inert and asks again on its first tick; an active
  // account and one accepted frame bring enforcement back.
  backend->on("GET", FakeBackend::accountDeletionStatusPath,
              fakes::FakeReply::json(FakeBackend::accountDeletionStatus(false, "active")));
  backend->on("GET", FakeBackend::blockingStatePath,
              fakes::FakeReply::json(frame({"one.example"}, 7)));
  Daemon daemon(backend->baseURL());
  EXPECT_TRUE(waitFor(50, [] {
    const auto recovered = readState();
    return recovered && !recovered->accountDeletedAt && filesFollowFirstFrame();
  })) << daemonLog();
  EXPECT_TRUE(waitFor(10, [] {
    return logHas("booting INERT (no sync, no apply, no SSE) until a new login");
  })) << daemonLog();
  EXPECT_TRUE(waitFor(10, [] {
    return logHas("ACCOUNT RECOVERED (server-confirmed active + 200 sync)");
  })) << daemonLog();
}

} // namespace
} // namespace qm
