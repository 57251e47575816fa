#pragma once

// The real content filter inside the sandbox, deciding its flows to the
// stand-in internet (scripts/stand-in-internet): a test re-runs itself inside
// the sandbox, starts the stand-in servers and sievelark, and publishes a
// filter state as the daemon does (or has the real daemon publish one).
// ContentFilterTest is the suite of the ContentFilter*Test files: one
// stand-in internet that serves every name and server they use.

#include "extension-support/FilterEnforcementState.h"
#include "platform/linux/LinuxClocks.h"
#include "support/ChildProcess.h"
#include "support/CommandRun.h"
#include "support/FlowOutcome.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

inline const std::filesystem::path stateDir = "/Library/Application Support/Quillmarch";
inline const std::filesystem::path filterStatePath = stateDir / "filter_state.json";
inline const std::string filterLog = "/run/sievelark.log";

// The account of the person at the machine.
constexpr int ordinaryUser = 1000;

inline bool filterLogHas(const std::string &text) {
  const auto log = readText(filterLog);
  return log && log->find(text) != std::string::npos;
}

// Through the system's own resolver, as a browser asks.
inline bool resolves(const std::string &name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    return false;
  }
  ::freeaddrinfo(found);
  return true;
}

// Whether a fetch failed with no server's page in what it said: the filter
// refused its flow.
inline ::testing::AssertionResult fetchRefused(const CommandOutcome &fetched) {
  if (fetched.exitStatus != 0 && fetched.output.find("hello from") == std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the fetch ended with " << fetched.exitStatus << ": " << fetched.output;
}

// A page the account's curl fetched, or what it said instead.
inline CommandOutcome curlAs(int account, const std::vector<std::string> &arguments) {
  std::vector<std::string> argv{"curl", "-sS", "-m", "4"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runCommand(asAccount(account, argv));
}

inline CommandOutcome curl(const std::vector<std::string> &arguments) {
  return curlAs(ordinaryUser, arguments);
}

class ContentFilterSandbox : public ::testing::Test {
protected:
  // `innerVariable`: set in the environment of the test's run inside the
  // sandbox.
  explicit ContentFilterSandbox(const char *innerVariable) : innerVariable_(innerVariable) {}

  // Outside the sandbox: runs this test inside it and is false. Inside: true,
  // and the test goes on.
  bool insideSandbox() const {
    bool inside = false;
    enterSandbox(inside, innerVariable_, QM_SANDBOX_SCRIPT);
    return inside;
  }

  // Inside the sandbox: the stand-in internet (the script given
  // `scriptOptions`, its servers `servers`, the resolver among them at
  // 198.51.100.53) and a running filter.
  void startInside(const std::vector<std::string> &scriptOptions,
                   const std::vector<std::string> &servers) {
    std::vector<std::string> command{QM_STAND_IN_SCRIPT};
    command.insert(command.end(), scriptOptions.begin(), scriptOptions.end());
    command.insert(command.end(), {"--", QM_STAND_IN_SERVERS});
    command.insert(command.end(), servers.begin(), servers.end());
    const auto started = runCommand(command);
    ASSERT_EQ(started.exitStatus, 0) << started.output;
    std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n";
    std::filesystem::create_directories(stateDir);
    startFilter();
  }

  void startFilter() {
    // A restart must not find the last run's start line.
    std::filesystem::remove(filterLog);
    filter = std::make_unique<ChildProcess>(std::vector<std::string>{QM_SIEVELARK_PATH},
                                            std::vector<std::pair<std::string, std::string>>{},
                                            filterLog);
    ASSERT_TRUE(waitFor(20, [] { return filterLogHas("FilterDataProvider started"); }))
        << readText(filterLog).value_or("(no log)");
  }

  // Published as the daemon does, with a lease of 60 s on this boot, once
  // per test; returns when the filter enforces it: the first flow judged
  // under its live lease logs so, and `aFlow` opens one.
  static void publish(FilterEnforcementState state, const std::function<void()> &aFlow) {
    publishFile(std::move(state));
    ASSERT_TRUE(waitFor(10, [&] {
      aFlow();
      return filterLogHas("ENFORCEMENT-HEALTH: daemon lease live, enforcing");
    })) << readText(filterLog).value_or("(no log)");
  }

  // `leaseLapsed`: the lease ended a second ago, as a daemon that stopped
  // renewing it leaves it.
  static void publishFile(FilterEnforcementState state, bool leaseLapsed = false) {
    const auto clocks = platform::LinuxClocks::shared();
    state.schemaVersion = 1;
    state.leaseBootSessionUUID = clocks->bootSessionId();
    state.leaseUntilUptimeNs = leaseLapsed ? clocks->uptimeNs() - 1'000'000'000ULL
                                           : clocks->uptimeNs() + 60'000'000'000ULL;
    const std::filesystem::path temporary = filterStatePath.string() + ".tmp";
    std::ofstream(temporary) << json::compact(state.toJson());
    std::filesystem::permissions(temporary, std::filesystem::perms(0644));
    std::filesystem::rename(temporary, filterStatePath);
  }

  std::unique_ptr<ChildProcess> filter;

private:
  const char *innerVariable_;
};

class ContentFilterTest : public ContentFilterSandbox {
protected:
  ContentFilterTest() : ContentFilterSandbox("QM_CONTENT_FILTER_TEST_INNER") {}

  // The stand-in internet every test of the suite shares; `extra` adds to
  // what its servers serve.
  void startInside(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> servers{"--dns",   "198.51.100.53",
                                     "--name",  "allowed.example=198.51.100.10",
                                     "--name",  "blocked.example=198.51.100.20",
                                     "--name",  "named.example=198.51.100.30",
                                     "--name",  "video.example=203.0.113.10",
                                     "--name",  "cdn.blocked.example=198.51.100.40",
                                     "--cname", "www.innocent.example=cdn.blocked.example",
                                     "--name",  "shared.example=198.51.100.40",
                                     "--name0", "quick.blocked.example=198.51.100.50",
                                     "--name0", "other.example=198.51.100.50",
                                     "--tcp",   "198.51.100.40:80",
                                     "--tcp",   "198.51.100.50:80",
                                     "--tcp",   "198.51.100.10:80",
                                     "--tcp",   "198.51.100.20:80",
                                     "--tcp",   "198.51.100.30:80",
                                     "--tcp",   "203.0.113.10:443",
                                     "--echo",  "203.0.113.11:443",
                                     "--tcp",   "9.9.9.9:443",
                                     "--tcp",   "9.9.9.9:53"};
    servers.insert(servers.end(), extra.begin(), extra.end());
    ContentFilterSandbox::startInside({"--local", "9.9.9.9/32"}, servers);
  }

  // Root's connection to a site nothing blocks is the flow judged first.
  static void publish(FilterEnforcementState state) {
    ContentFilterSandbox::publish(std::move(state), [] { connectTo("198.51.100.10", 80); });
  }
};

} // namespace qm::testing
