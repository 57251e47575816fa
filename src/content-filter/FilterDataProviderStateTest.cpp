#include "content-filter/FilterDataProviderTestFixture.h"

namespace qm {
namespace {

using testing::stateOf;

const std::string healthPrefix = "ENFORCEMENT-HEALTH: ";

class LoadEnforcementStateTest : public testing::ProviderFixture {
protected:
  FilterEnforcementState blocking() const {
    FilterEnforcementState state;
    state.shouldBlock = true;
    state.blockedDomains = {"blocked.test"};
    return leased(state);
  }
  std::string missingLine() const {
    return "error: " + healthPrefix + "filter_state.json MISSING at " + path() +
           " — retaining last-known-good (possible daemon-not-writing OR dev/prod path mismatch)";
  }
  static const std::string &liveLine() {
    static const std::string line = "info: " + healthPrefix + "daemon lease live, enforcing";
    return line;
  }
  static std::string failingOpen(const std::string &verdict) {
    return "error: " + healthPrefix + "daemon lease " + verdict +
           ", failing OPEN (blocking service off or not running)";
  }
};

TEST_F(LoadEnforcementStateTest, LogsTheLeaseVerdictOncePerChange) {
  publish(blocking());
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), blocking());
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), blocking());
  EXPECT_EQ(takeLines(), std::vector<std::string>{liveLine()});

  clocks_->advance(61);
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), FilterEnforcementState{});
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), FilterEnforcementState{});
  publish(blocking());
  provider_->loadEnforcementState();
  EXPECT_EQ(takeLines(), (std::vector<std::string>{failingOpen("expired"), liveLine()}));
}

// The rules held while the daemon lives are the decoded lists under a
// stretched lease, not a copy of them; and a flow letting go of such rules
// (a peeked flow's capture pins them) never frees the lists, which the
// loader frees after a later decode.
TEST_F(LoadEnforcementStateTest, RulesHeldWhileTheDaemonLivesShareTheDecodedLists) {
  const auto expiredWith = [this](const std::string &name) {
    auto state = blocking();
    state.blockedDomains.push_back(name);
    state.leaseUntilUptimeNs = clocks_->uptimeNs();
    return state;
  };
  publish(blocking());
  const std::weak_ptr<const FilterRules::Lists> decoded = provider_->loadEnforcementState()->lists;
  daemonAlive_ = true;
  std::vector<std::shared_ptr<const FilterRules>> held;
  for (int second = 0; second < 120; second += 5) {
    clocks_->advance(5);
    held.push_back(provider_->loadEnforcementState());
    ASSERT_EQ(held.back()->lists, decoded.lock()) << "at " << second;
    EXPECT_EQ(held.back()->leaseVerdict({"boot", clocks_->uptimeNs()}),
              DaemonLeasePolicy::Verdict::live);
  }
  // The daemon writes changed lists but its lease still could not be renewed.
  publish(expiredWith("first.test"));
  clocks_->advance(1);
  const auto changed = provider_->loadEnforcementState();
  EXPECT_EQ(stateOf(*changed).blockedDomains.back(), "first.test");
  EXPECT_NE(changed->lists, decoded.lock());
  held.clear();
  EXPECT_FALSE(decoded.expired()) << "freed by a flow letting go";
  publish(expiredWith("second.test"));
  provider_->loadEnforcementState();
  EXPECT_TRUE(decoded.expired()) << "kept past the next decode";
}

// A lease the daemon could not renew on disk holds for as long as the daemon
// lives, and lapses as before once it is gone.
TEST_F(LoadEnforcementStateTest, ALapsedLeaseHoldsWhileTheDaemonLives) {
  publish(blocking());
  provider_->loadEnforcementState();
  takeLines();
  daemonAlive_ = true;
  for (int second = 0; second < 120; second += 5) {
    clocks_->advance(5);
    const auto rules = provider_->loadEnforcementState();
    ASSERT_EQ(stateOf(*rules).blockedDomains, blocking().blockedDomains) << "at " << second;
    EXPECT_EQ(stateOf(*rules).leaseVerdict({"boot", clocks_->uptimeNs()}),
              DaemonLeasePolicy::Verdict::live);
  }
  EXPECT_EQ(takeLines(), std::vector<std::string>{
                             "error: " + healthPrefix +
                             "daemon lease expired but the daemon lives (its lease could not be "
                             "renewed on disk), enforcing its last state"});
  daemonAlive_ = false;
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), FilterEnforcementState{});
  EXPECT_EQ(takeLines(), std::vector<std::string>{failingOpen("expired")});
  // A renewal on disk is taken as ever.
  daemonAlive_ = true;
  publish(blocking());
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), blocking());
  EXPECT_EQ(takeLines(), std::vector<std::string>{liveLine()});
}

TEST_F(LoadEnforcementStateTest, KeepsTheLastGoodStateUntilItsLeaseLapses) {
  publish(blocking());
  provider_->loadEnforcementState();
  takeLines();
  std::filesystem::remove(path());
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), blocking());
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), blocking());
  // Logged once per change of the file's state, not once per flow.
  EXPECT_EQ(takeLines(), std::vector<std::string>{missingLine()});
  clocks_->advance(61);
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), FilterEnforcementState{});
  EXPECT_EQ(takeLines(), std::vector<std::string>{failingOpen("expired")});
  publish(blocking());
  provider_->loadEnforcementState();
  std::filesystem::remove(path());
  provider_->loadEnforcementState();
  provider_->loadEnforcementState();
  EXPECT_EQ(takeLines(), (std::vector<std::string>{liveLine(), missingLine()}));
}

TEST_F(LoadEnforcementStateTest, BadFilesAreLoggedAndLeaveTheLastGoodState) {
  struct Case {
    const char *name;
    std::function<void()> spoil;
    std::string line;
  };
  const Case cases[] = {
      {"group-writable", [&] { ::chmod(path().c_str(), 0664); },
       "error: " + healthPrefix + "filter_state.json UNTRUSTED (file group/other-writable) at " +
           path() + " — retaining last-known-good"},
      {"symbolic link",
       [&] {
         std::filesystem::remove(path());
         std::filesystem::create_symlink("/etc/hostname", path());
       },
       "error: " + healthPrefix +
           "filter_state.json UNTRUSTED (not a regular file (symlink/other)) at " + path() +
           " — retaining last-known-good"},
      {"schema 2", [&] { publishBytes(R"({"schemaVersion":2})"); },
       "error: " + healthPrefix + "filter_state.json corrupt/undecodable/schema-skewed at " +
           path() + " — retaining last-known-good"},
      {"not JSON", [&] { publishBytes("{"); },
       "error: " + healthPrefix + "filter_state.json corrupt/undecodable/schema-skewed at " +
           path() + " — retaining last-known-good"},
  };
  for (const auto &c : cases) {
    std::filesystem::remove(path());
    publish(blocking());
    provider_->loadEnforcementState();
    takeLines();
    c.spoil();
    EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), blocking()) << c.name;
    EXPECT_EQ(provider_->newFlowVerdict(flow("192.0.2.1", "443", "blocked.test")),
              NewFlowVerdict::drop())
        << c.name;
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{c.line, "info: drop flow match=host host=blocked.test"}))
        << c.name;
  }
}

TEST_F(LoadEnforcementStateTest, TerminalFileIsNotMistakenForALapsedLease) {
  publishBytes(R"({"schemaVersion":1,"enforce":false})");
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()).enforcesRules(), false);
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"info: " + healthPrefix +
                                     "removal terminal state (no lease, no rules), enforcing "
                                     "nothing"});
}

TEST_F(LoadEnforcementStateTest, LeaselessStateWithMeteredRulesFailsOpen) {
  publishBytes(R"({"schemaVersion":1,"enforce":false,"meteredDomains":["m.test"]})");
  provider_->loadEnforcementState();
  EXPECT_EQ(takeLines(), std::vector<std::string>{failingOpen("missing")});
}

TEST_F(LoadEnforcementStateTest, NoFileAtStartEnforcesNothingAndLogsNoVerdict) {
  EXPECT_EQ(stateOf(*provider_->loadEnforcementState()), FilterEnforcementState{});
  EXPECT_EQ(takeLines(), std::vector<std::string>{missingLine()});
  EXPECT_EQ(provider_->newFlowVerdict(flow("192.0.2.66", "443", "blocked.test")),
            NewFlowVerdict::allow());
}

TEST_F(LoadEnforcementStateTest, DecodesAgainOnlyWhenTheFileChanged) {
  publish(blocking());
  const auto first = provider_->loadEnforcementState();
  EXPECT_EQ(provider_->loadEnforcementState(), first);

  auto next = blocking();
  next.blockedDomains = {"next.test"};
  publish(next);
  const auto second = provider_->loadEnforcementState();
  EXPECT_NE(second, first);
  EXPECT_EQ(stateOf(*second), next);
  EXPECT_EQ(provider_->newFlowVerdict(flow("192.0.2.1", "443", "next.test")),
            NewFlowVerdict::drop());
}

TEST_F(LoadEnforcementStateTest, FlowsNeverWaitForADecodeAndSwitchRulesInOneStep) {
  std::vector<std::function<void()>> decodes;
  useProvider([&](std::function<void()> decode) { decodes.push_back(std::move(decode)); });
  const auto runDecodes = [&] {
    for (auto &decode : std::exchange(decodes, {})) {
      decode();
    }
  };
  const auto verdict = [&](const char *host) {
    return provider_->newFlowVerdict(flow("192.0.2.1", "443", host));
  };
  const auto drop = NewFlowVerdict::drop();
  const auto allow = NewFlowVerdict::allow();

  publish(blocking());
  EXPECT_EQ(verdict("blocked.test"), allow);
  EXPECT_EQ(verdict("blocked.test"), allow);
  // One decode for the change, however many flows saw it.
  EXPECT_EQ(decodes.size(), 1u);
  runDecodes();
  EXPECT_EQ(verdict("blocked.test"), drop);

  auto next = blocking();
  next.blockedDomains = {"next.test"};
  publish(next);
  EXPECT_EQ(verdict("blocked.test"), drop);
  EXPECT_EQ(verdict("next.test"), allow);
  runDecodes();
  EXPECT_EQ(verdict("blocked.test"), allow);
  EXPECT_EQ(verdict("next.test"), drop);

  // A file that fails the decode changes nothing, before or after it ran.
  publishBytes("{");
  EXPECT_EQ(verdict("next.test"), drop);
  runDecodes();
  EXPECT_EQ(verdict("next.test"), drop);
  EXPECT_TRUE(decodes.empty());

  // Started over a file, the filter judges its very first flow by it.
  struct Source : FlowSource {
    std::optional<std::string> startFilter(FlowHandler &) override { return {}; }
    std::optional<std::string> run() override { return {}; }
    void stopFilter() override {}
  } source;
  publish(next);
  useProvider([&](std::function<void()> decode) { decodes.push_back(std::move(decode)); });
  provider_->startFilter(source);
  EXPECT_EQ(verdict("next.test"), drop);
  EXPECT_TRUE(decodes.empty());
}

// The decodes the provider hands elsewhere, run when the test says so, as the
// program's decode queue runs them beside the flows.
class WatchedStateFileTest : public LoadEnforcementStateTest {
protected:
  void SetUp() override {
    LoadEnforcementStateTest::SetUp();
    useProvider([this](std::function<void()> work) { queued_.push_back(std::move(work)); });
  }
  void runQueued() {
    while (!queued_.empty()) {
      auto work = std::move(queued_.front());
      queued_.erase(queued_.begin());
      work();
    }
  }
  void start() {
    struct Source : FlowSource {
      std::optional<std::string> startFilter(FlowHandler &) override { return {}; }
      std::optional<std::string> run() override { return {}; }
      void stopFilter() override {}
    } source;
    provider_->startFilter(source);
  }
  // What the daemon does: the file renamed into place, which the folder's
  // watch reports.
  void replace(const FilterEnforcementState &state) {
    publish(state);
    fileWatch_->fireDirectory(dir_, platform::FileWatch::entriesChanged);
  }
  NewFlowVerdict verdict(const char *ip) { return provider_->newFlowVerdict(flow(ip, "80")); }
  FilterEnforcementState blockingIP(const char *ip) const {
    FilterEnforcementState state;
    state.shouldBlock = true;
    state.blockedDomains = {"other.test"};
    state.blockedIPs = {ip};
    return leased(state);
  }

  std::vector<std::function<void()>> queued_;
};

TEST_F(WatchedStateFileTest, AReplacedFileIsInForceForTheFirstFlowAfterItsDecode) {
  const auto drop = NewFlowVerdict::drop();
  const auto allow = NewFlowVerdict::allow();
  publish(blockingIP("192.0.2.1"));
  start();
  EXPECT_EQ(fileWatch_->liveDirectoryWatches(), std::vector<std::string>{dir_});
  EXPECT_EQ(verdict("192.0.2.2"), allow);

  // Written while no flow runs: decoded on the watch's word alone.
  replace(blockingIP("192.0.2.2"));
  EXPECT_EQ(queued_.size(), 1u);
  // A flow before the decode has finished is judged as before.
  EXPECT_EQ(verdict("192.0.2.2"), allow);
  runQueued();
  EXPECT_EQ(verdict("192.0.2.2"), drop);

  // A lapsed lease lets the first flow after its decode through.
  auto lapsed = blockingIP("192.0.2.2");
  lapsed.leaseUntilUptimeNs = clocks_->uptimeNs() - 1;
  replace(lapsed);
  runQueued();
  EXPECT_EQ(verdict("192.0.2.2"), allow);
  EXPECT_EQ(takeLines().back(), failingOpen("expired"));
}

// The watch stands for the folder at the path: when the folder goes, is
// replaced, or the watch stops meaning anything, it is set again and the file
// decoded, since it may have changed unseen.
TEST_F(WatchedStateFileTest, TheWatchIsSetAgainWhenItNoLongerStandsForTheFolder) {
  const struct {
    const char *name;
    platform::FileWatch::Events events;
    bool folderReplaced;
    const char *blocked;
  } cases[] = {
      {"folder replaced", platform::FileWatch::deleted | platform::FileWatch::entriesChanged, true,
       "192.0.2.11"},
      {"folder moved away, another in its place", platform::FileWatch::moved, true, "192.0.2.12"},
      {"events lost", platform::FileWatch::overflowed, false, "192.0.2.13"},
      {"watch ended by the system", platform::FileWatch::ignored, false, "192.0.2.14"},
      {"file system unmounted", platform::FileWatch::unmounted, true, "192.0.2.15"},
  };
  std::uint64_t inode = 1;
  publish(blockingIP("192.0.2.1"));
  start();
  for (const auto &c : cases) {
    const int setBefore = fileWatch_->directoryWatchesSet;
    if (c.folderReplaced) {
      fileWatch_->directories[dir_] = {1, ++inode};
    }
    publish(blockingIP(c.blocked));
    fileWatch_->fireDirectory(dir_, c.events);
    runQueued();
    EXPECT_EQ(fileWatch_->directoryWatchesSet, setBefore + 1) << c.name;
    EXPECT_EQ(fileWatch_->liveDirectoryWatches(), std::vector<std::string>{dir_}) << c.name;
    EXPECT_EQ(verdict(c.blocked), NewFlowVerdict::drop()) << c.name;
    // The new watch reports the next replacement.
    replace(blockingIP("192.0.2.5"));
    runQueued();
    EXPECT_EQ(verdict("192.0.2.5"), NewFlowVerdict::drop()) << c.name;
    EXPECT_EQ(verdict(c.blocked), NewFlowVerdict::allow()) << c.name;
  }
}

// Without a watch the flows find changes themselves, as before: the first
// flow to see one is judged by the old rules and starts the decode. Such a
// flow also has the watch tried again, at most once a second, so that a
// watch that failed comes back.
TEST_F(WatchedStateFileTest, WithoutAWatchFlowsFindChangesAndTheWatchIsTriedAgain) {
  fileWatch_->failing = true;
  publish(blockingIP("192.0.2.1"));
  start();
  EXPECT_TRUE(fileWatch_->liveDirectoryWatches().empty());

  fileWatch_->failing = false;
  replace(blockingIP("192.0.2.2"));
  EXPECT_EQ(verdict("192.0.2.2"), NewFlowVerdict::allow());
  runQueued();
  EXPECT_EQ(verdict("192.0.2.2"), NewFlowVerdict::drop());
  EXPECT_EQ(fileWatch_->liveDirectoryWatches(), std::vector<std::string>{dir_});
  replace(blockingIP("192.0.2.3"));
  runQueued();
  EXPECT_EQ(verdict("192.0.2.3"), NewFlowVerdict::drop());

  // A change a flow finds before the watch's event tries the watch again no
  // more than once a second; a standing watch is kept.
  const int set = fileWatch_->directoryWatchesSet;
  for (const char *ip : {"192.0.2.4", "192.0.2.5"}) {
    publish(blockingIP(ip));
    verdict(ip);
    runQueued();
    EXPECT_EQ(verdict(ip), NewFlowVerdict::drop()) << ip;
  }
  EXPECT_EQ(fileWatch_->directoryWatchesSet, set);
  fileWatch_->failing = true;
  fileWatch_->fireDirectory(dir_, platform::FileWatch::ignored);
  runQueued();
  EXPECT_TRUE(fileWatch_->liveDirectoryWatches().empty());
  fileWatch_->failing = false;
  publish(blockingIP("192.0.2.6"));
  verdict("192.0.2.6");
  runQueued();
  EXPECT_TRUE(fileWatch_->liveDirectoryWatches().empty());
  clocks_->advance(1.0);
  publish(blockingIP("192.0.2.7"));
  verdict("192.0.2.7");
  runQueued();
  EXPECT_EQ(fileWatch_->liveDirectoryWatches(), std::vector<std::string>{dir_});
}

} // namespace
} // namespace qm
