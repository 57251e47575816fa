#include "content-filter/FilterDataProviderTestFixture.h"

namespace qm {
namespace {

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
  EXPECT_EQ(provider_->loadEnforcementState()->state, blocking());
  EXPECT_EQ(provider_->loadEnforcementState()->state, blocking());
  EXPECT_EQ(takeLines(), std::vector<std::string>{liveLine()});

  clocks_->advance(61);
  EXPECT_EQ(provider_->loadEnforcementState()->state, FilterEnforcementState{});
  EXPECT_EQ(provider_->loadEnforcementState()->state, FilterEnforcementState{});
  publish(blocking());
  provider_->loadEnforcementState();
  EXPECT_EQ(takeLines(), (std::vector<std::string>{failingOpen("expired"), liveLine()}));
}

TEST_F(LoadEnforcementStateTest, KeepsTheLastGoodStateUntilItsLeaseLapses) {
  publish(blocking());
  provider_->loadEnforcementState();
  takeLines();
  std::filesystem::remove(path());
  EXPECT_EQ(provider_->loadEnforcementState()->state, blocking());
  EXPECT_EQ(provider_->loadEnforcementState()->state, blocking());
  // Logged once per change of the file's state, not once per flow.
  EXPECT_EQ(takeLines(), std::vector<std::string>{missingLine()});
  clocks_->advance(61);
  EXPECT_EQ(provider_->loadEnforcementState()->state, FilterEnforcementState{});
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
    EXPECT_EQ(provider_->loadEnforcementState()->state, blocking()) << c.name;
    EXPECT_EQ(provider_->newFlowVerdict(flow("192.0.2.1", "443", "blocked.test")),
              platform::NewFlowVerdict::drop())
        << c.name;
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{c.line, "info: drop flow match=host host=blocked.test"}))
        << c.name;
  }
}

TEST_F(LoadEnforcementStateTest, TerminalFileIsNotMistakenForALapsedLease) {
  publishBytes(R"({"schemaVersion":1,"enforce":false})");
  EXPECT_EQ(provider_->loadEnforcementState()->state.enforcesRules(), false);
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
  EXPECT_EQ(provider_->loadEnforcementState()->state, FilterEnforcementState{});
  EXPECT_EQ(takeLines(), std::vector<std::string>{missingLine()});
  EXPECT_EQ(provider_->newFlowVerdict(flow("192.0.2.66", "443", "blocked.test")),
            platform::NewFlowVerdict::allow());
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
  EXPECT_EQ(second->state, next);
  EXPECT_EQ(provider_->newFlowVerdict(flow("192.0.2.1", "443", "next.test")),
            platform::NewFlowVerdict::drop());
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
  const auto drop = platform::NewFlowVerdict::drop();
  const auto allow = platform::NewFlowVerdict::allow();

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
  struct Source : platform::FlowSource {
    std::optional<std::string> startFilter(platform::FlowHandler &) override { return {}; }
    std::optional<std::string> run() override { return {}; }
    void stopFilter() override {}
  } source;
  publish(next);
  useProvider([&](std::function<void()> decode) { decodes.push_back(std::move(decode)); });
  provider_->startFilter(source);
  EXPECT_EQ(verdict("next.test"), drop);
  EXPECT_TRUE(decodes.empty());
}

} // namespace
} // namespace qm
