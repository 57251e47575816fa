#pragma once

#include "base/json/Json.h"
#include "content-filter/FilterDataProvider.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/fakes/FakeCodeIdentity.h"
#include "platform/fakes/FakeFileWatch.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::testing {

// The state the rules stand for, their lease with it.
inline FilterEnforcementState stateOf(const FilterRules &rules) {
  FilterEnforcementState state = rules.lists->state;
  state.leaseBootSessionUUID = rules.leaseBootSessionUUID;
  state.leaseUntilUptimeNs = rules.leaseUntilUptimeNs;
  return state;
}

inline constexpr int daemonPid = 10;
inline constexpr int resolverPid = 20;
inline constexpr int otherPid = 30;

// A provider over a state file in a temporary folder, fake clocks, a fake
// code identity (pid 10 is the daemon, 20 the system resolver), a fake watch
// that knows the state file's folder (events come only as a test fires them)
// and a log that keeps its lines.
class ProviderFixture : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "sievelark-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    clocks_ = std::make_shared<platform::FakeClocks>();
    clocks_->setBootSessionId("boot");
    clocks_->setUptimeNs(1'000'000'000'000ULL);
    identity_ = std::make_shared<platform::FakeCodeIdentity>();
    identity_->setIdentifier(daemonPid, "com.corvanta.daemon");
    identity_->setIdentifier(resolverPid, "com.apple.mDNSResponder");
    identity_->setIdentifier(otherPid, "org.example.browser");
    fileWatch_ = std::make_shared<fakes::FakeFileWatch>();
    fileWatch_->directories[dir_] = {1, 1};
    useProvider({});
  }

  // A new provider whose decodes run on `decodeElsewhere` (inline: empty).
  void useProvider(FilterStateLoader::Executor decodeElsewhere) {
    FilterDataProvider::Env env;
    env.statePath = path();
    env.readerOptions.expectedOwnerUid = ::geteuid();
    env.clocks = clocks_;
    env.codeIdentity = identity_;
    env.decodeElsewhere = std::move(decodeElsewhere);
    env.fileWatch = fileWatch_;
    env.flowLinesPerMinute = flowLinesPerMinute_;
    env.log.write = [this](FilterLog::Level level, std::string_view line) {
      lines_.push_back(std::string(level == FilterLog::Level::info ? "info: " : "error: ") +
                       std::string(line));
    };
    env.daemonAlive = [this] { return daemonAlive_; };
    provider_ = std::make_unique<FilterDataProvider>(std::move(env));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return dir_ + "/filter_state.json"; }

  // Each flow's line is written, so that each case finds its own; the count
  // of many has tests of its own, which set the program's bound.
  int flowLinesPerMinute_ = 1'000'000;

  // What the daemon's liveness connection tells.
  bool daemonAlive_ = false;

  // A state whose lease runs 60 s from now.
  FilterEnforcementState leased(FilterEnforcementState state) const {
    state.schemaVersion = 1;
    state.leaseBootSessionUUID = "boot";
    state.leaseUntilUptimeNs = clocks_->uptimeNs() + 60'000'000'000ULL;
    return state;
  }

  // Written as the daemon writes it: a new file renamed into place.
  void publish(const FilterEnforcementState &state) { publishBytes(json::compact(state.toJson())); }
  void publishBytes(const std::string &bytes) {
    const std::string temporary = path() + ".new";
    FILE *file = std::fopen(temporary.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(bytes.c_str(), file);
    std::fclose(file);
    ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);
    ASSERT_EQ(std::rename(temporary.c_str(), path().c_str()), 0);
  }

  static FlowInfo flow(std::optional<std::string> ip, std::optional<std::string> port,
                       std::optional<std::string> host = std::nullopt, int pid = otherPid,
                       int protocol = 6) {
    static std::uint64_t next = 1;
    FlowInfo info;
    info.identifier = next++;
    info.socketProtocol = protocol;
    info.remoteHostname = std::move(host);
    info.endpointHost = std::move(ip);
    info.endpointPort = std::move(port);
    info.sourceProcess = [pid] { return std::optional<int>(pid); };
    return info;
  }

  std::vector<std::string> takeLines() { return std::exchange(lines_, {}); }

  std::string dir_;
  std::shared_ptr<platform::FakeClocks> clocks_;
  std::shared_ptr<platform::FakeCodeIdentity> identity_;
  std::shared_ptr<fakes::FakeFileWatch> fileWatch_;
  std::unique_ptr<FilterDataProvider> provider_;
  std::vector<std::string> lines_;
};

} // namespace qm::testing
