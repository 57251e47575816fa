// The daemon's resolution of the policy's names on a machine that resolves
// through a caching service of its own (as systemd-resolved's stub on
// 127.0.0.53): one account's lookup, answered by a server of its choosing,
// fills the service's cache for every asker, and must not change what the
// daemon refuses to everyone.

#include "ContentFilterSandbox.h"
#include "daemon/core/BlockingState.h"
#include "daemon/dns/FilterState.h"
#include "support/AppStandIn.h"
#include "support/FakeBackend.h"
#include "support/FakeDnsServer.h"
#include "support/StandInNetwork.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qm {
namespace {

using namespace fakes;
using namespace testing;

const std::string daemonLog = "/var/log/quillmarch-daemon.log";
constexpr uid_t systemdResolve = 990;

// The blocked addresses in the filter state the daemon published; none before.
std::vector<std::string> publishedBlockedIPs() {
  const auto text = readText(filterStatePath);
  const auto state = text ? FilterState::decode(*text) : std::nullopt;
  return state ? state->blockedIPs : std::vector<std::string>{};
}

// The production daemon, signed in and blocking blocked.example; its state
// is the filter's once it has published addresses for the name.
struct BlockingDaemon {
  BlockingDaemon() {
    auto frame = FakeBackend::defaultBlockingState();
    frame["should_block"] = true;
    frame["blocked_domains"] = {"blocked.example"};
    backend.on("GET", "/tasks/blocking-state/", FakeReply::json(frame));
    BlockingState signedIn;
    signedIn.authToken = "system-test-token";
    std::filesystem::remove(filterStatePath);
    published = BlockingState::writeChecked(signedIn, (stateDir / "state.json").string()) &&
                installAppStandIn(kProdAppBundleIdentifier);
    if (!published) {
      return;
    }
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{QM_DAEMON_PATH},
        std::vector<std::pair<std::string, std::string>>{{"QUILLMARCH_API_URL", backend.baseURL()}},
        "/run/daemon.out");
    published = waitFor(30, [] { return !publishedBlockedIPs().empty(); });
  }

  FakeBackend backend;
  std::unique_ptr<ChildProcess> process;
  bool published = false;
};

// The server of `address` on the stand-in internet answers `name` with a
// CNAME to blocked.example and, for it, the allowed site's addresses.
std::unique_ptr<FakeDnsServer> plantingServer(const std::string &address, const std::string &name) {
  auto server = dnsServerOnStandIn(address);
  if (!server) {
    return server;
  }
  using Record = FakeDnsServer::Record;
  for (const auto &[type, site] : {std::pair{FakeDnsServer::kTypeA, "198.51.100.10"},
                                   std::pair{FakeDnsServer::kTypeAAAA, "2001:db8:100::10"}}) {
    std::vector<Record> records{{name, FakeDnsServer::kTypeCNAME, "blocked.example", 300},
                                {"blocked.example", type, site, 300}};
    if (name == "blocked.example") {
      records.erase(records.begin());
    }
    server->setReply(name, type, FakeDnsServer::Reply::of(records));
  }
  return server;
}

// The machine's service lists its upstream where systemd-resolved does,
// in a folder of its account's; an account's server is the one the service
// asks for names under u.blocked.example (as a network's resolver finds a
// zone's own server). uid 1001's lookup of a name there, answered with a
// CNAME to blocked.example and the allowed site's addresses, has the service
// answer blocked.example so to every account; the daemon, started after it,
// still publishes blocked.example's own address, which stays refused to
// uid 1002 while the allowed site loads for root and uid 1002.
TEST_F(ContentFilterTest, AnAccountsLookupThroughTheMachinesCacheLeavesTheBlockedAddresses) {
  if (!insideSandbox()) {
    return;
  }
  std::ofstream("/etc/passwd", std::ios::app)
      << "systemd-resolve:x:" << systemdResolve << ":" << systemdResolve
      << "::/:/usr/sbin/nologin\n";
  startInside();
  const std::string planted = "pw.u.blocked.example";
  const auto accountsServer = plantingServer("198.51.100.55", planted);
  ASSERT_TRUE(accountsServer);
  const std::filesystem::path upstreamFolder = "/run/systemd/resolve";
  const auto listUpstream = [&](const std::string &server) {
    std::filesystem::create_directories(upstreamFolder);
    std::ofstream(upstreamFolder / "resolv.conf") << "nameserver " << server << "\n";
    ASSERT_EQ(::chown(upstreamFolder.c_str(), systemdResolve, systemdResolve), 0);
    ASSERT_EQ(::chown((upstreamFolder / "resolv.conf").c_str(), systemdResolve, systemdResolve),
              0);
  };
  listUpstream("198.51.100.53");
  ChildProcess stub({QM_CACHING_STUB_PATH, std::to_string(systemdResolve), "198.51.100.53",
                     "u.blocked.example=198.51.100.55"},
                    {}, "/run/caching-stub.out");
  ASSERT_TRUE(waitFor(10, [] { return readText("/run/caching-stub.out") == "ready\n"; }))
      << readText("/run/caching-stub.out").value_or("");
  std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.53\n";

  const auto lookupAs = [](int account, const std::string &name) {
    return runCommand(asAccount(account, {"getent", "ahosts", name})).output;
  };
  ASSERT_NE(lookupAs(1001, planted).find("198.51.100.10"), std::string::npos);
  // The service now answers the blocked name with the allowed site's address.
  ASSERT_NE(lookupAs(1001, "blocked.example").find("198.51.100.10"), std::string::npos);

  {
    BlockingDaemon daemon;
    ASSERT_TRUE(daemon.published) << readText(daemonLog).value_or("(no daemon log)");
    EXPECT_EQ(publishedBlockedIPs(), std::vector<std::string>{"198.51.100.20"});
    EXPECT_TRUE(waitFor(10, [] { return fetchRefused(curlAs(1002, {"http://198.51.100.20/"})); }))
        << readText(filterLog).value_or("(no filter log)");
    for (const int account : {0, 1002}) {
      EXPECT_EQ(curlAs(account, {"http://198.51.100.10/"}).output, "hello from 198.51.100.10:80\n")
          << "account " << account;
    }
  }

  // What still escapes: the servers the service forwards to are the
  // machine's settings, and the person at the seat may set their own
  // connection's (as the network manager lets the active session do). Their
  // server, once listed, answers the daemon's next resolution. The filter
  // starts afresh, forgetting the names the first daemon's lookups taught.
  filter.reset();
  startFilter();
  const auto seatsServer = plantingServer("198.51.100.56", "blocked.example");
  ASSERT_TRUE(seatsServer);
  listUpstream("198.51.100.56");
  BlockingDaemon daemon;
  ASSERT_TRUE(daemon.published) << readText(daemonLog).value_or("(no daemon log)");
  EXPECT_EQ(publishedBlockedIPs(), (std::vector<std::string>{"198.51.100.10", "2001:db8:100::10"}));
  EXPECT_TRUE(waitFor(10, [] { return fetchRefused(curlAs(1002, {"http://198.51.100.10/"})); }));
  EXPECT_EQ(curlAs(1002, {"http://198.51.100.20/"}).output, "hello from 198.51.100.20:80\n");
}

} // namespace
} // namespace qm
