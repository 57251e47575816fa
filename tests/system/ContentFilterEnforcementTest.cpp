// The content filter's enforcement over its life: the daemon's lease and
// its lapse, a replaced state file, its rules through a kill and a restart,
// its log under a flood, and its queues on every processor.

#include "ContentFilterSandbox.h"
#include "daemon/core/BlockingState.h"
#include "daemon/dns/FilterState.h"
#include "support/ClientHelloBytes.h"
#include "support/FakeBackend.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>

namespace qm {
namespace {

using namespace fakes;
using namespace testing;

const std::string daemonLog = "/var/log/quillmarch-daemon.log";

std::string iptablesRules() {
  return runCommand({"iptables-save"}).output + runCommand({"ip6tables-save"}).output;
}

TEST_F(ContentFilterTest, DaemonPolicyRefusesTheBlockedSiteUntilItsLeaseLapses) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  FakeBackend backend;
  auto frame = FakeBackend::defaultBlockingState();
  frame["should_block"] = true;
  frame["blocked_domains"] = {"blocked.example"};
  backend.on("GET", "/tasks/blocking-state/", FakeReply::json(frame));
  BlockingState signedIn;
  signedIn.authToken = "system-test-token";
  ASSERT_TRUE(BlockingState::writeChecked(signedIn, (stateDir / "state.json").string()));
  ASSERT_TRUE(testing::installAppStandIn(testing::kProdAppBundleIdentifier));
  ChildProcess daemon({QM_DAEMON_PATH}, {{"QUILLMARCH_API_URL", backend.baseURL()}},
                      "/run/daemon.out");

  // The daemon resolves the blocked name through the stand-in DNS.
  ASSERT_TRUE(waitFor(30, [] {
    const auto text = readText(filterStatePath);
    const auto state = text ? FilterState::decode(*text) : std::nullopt;
    return state && state->blockedIPs == std::vector<std::string>{"198.51.100.20"};
  })) << readText(daemonLog).value_or("(no daemon log)");

  // The filter takes the new file beside its flows, shortly after. Refused,
  // not timed out: the filter answers the flow at once instead of letting it
  // hang.
  EXPECT_TRUE(waitFor(10, [] {
    return connectTo("198.51.100.20", 80).kind == FlowOutcome::Kind::refused &&
           filterLogHas("drop flow match=ip ip=198.51.100.20");
  })) << readText(filterLog).value_or("(no filter log)");
  EXPECT_EQ(connectTo("198.51.100.10", 80).answer, "hello from 198.51.100.10:80\n");

  // Without the daemon its lease lapses (within 60 s) and every flow passes.
  daemon.stop();
  EXPECT_TRUE(waitFor(
      75, [] { return connectTo("198.51.100.20", 80).kind == FlowOutcome::Kind::answered; }));
  EXPECT_TRUE(filterLogHas("ENFORCEMENT-HEALTH: daemon lease expired, failing OPEN"))
      << readText(filterLog).value_or("");
}

// The daemon replaces the file while nothing connects. The first connection
// after it, 2 s later as the attack made it, is judged by the new file: one
// that adds a blocked address refuses it, one whose lease lapsed lets it
// through. The pause is the attack's own timing, not a wait for an outcome:
// no flow may ask for the rules meanwhile, since that alone would have the
// file decoded, and the decode of a thousand names must fit in it on a
// loaded machine.
TEST_F(ContentFilterTest, AReplacedStateFileJudgesTheFirstConnectionAfterIt) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.shouldBlock = true;
  for (int domain = 0; domain < 1000; ++domain) {
    state.blockedDomains.push_back("site" + std::to_string(domain) + ".listed.example");
  }
  publish(state);
  ASSERT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::answered);
  const auto afterTheAttacksPause = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };

  state.blockedIPs = {"198.51.100.20"};
  publishFile(state);
  afterTheAttacksPause();
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::refused)
      << readText(filterLog).value_or("(no filter log)");
  // Whatever that flow met, the file is in force before the next change.
  ASSERT_TRUE(
      waitFor(5, [] { return connectTo("198.51.100.20", 80).kind == FlowOutcome::Kind::refused; }));

  publishFile(state, true);
  afterTheAttacksPause();
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::answered)
      << readText(filterLog).value_or("(no filter log)");
  EXPECT_TRUE(waitFor(
      5, [] { return filterLogHas("ENFORCEMENT-HEALTH: daemon lease expired, failing OPEN"); }));
}

TEST_F(ContentFilterTest, StoppingRemovesItsRulesAndARestartNeverDuplicatesThem) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  // No state file at all: flows are still decided, and pass.
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::answered);
  publish({.shouldBlock = true, .blockedIPs = {"198.51.100.20"}});
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::refused);

  // A killed filter leaves its rules, and they hold new flows until it is
  // back: its queues are never bypassed.
  filter->stop(SIGKILL);
  EXPECT_EQ(count(iptablesRules(), "-j sievelark-out"), 2u);
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::timedOut);
  startFilter();
  EXPECT_EQ(count(iptablesRules(), "-j sievelark-out"), 2u) << iptablesRules();
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::refused);

  EXPECT_EQ(filter->stop(SIGTERM), 0) << readText(filterLog).value_or("(no filter log)");
  EXPECT_EQ(count(iptablesRules(), "sievelark"), 0u) << iptablesRules();
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::answered);
}

// The filter killed while one of its iptables runs has not ended, as a run
// on a busy machine lasts: that run holds none of the filter's queues, so a
// new filter binds them and starts, rather than refusing as though another
// filter were running.
TEST_F(ContentFilterTest, AFilterKilledWhileItsIptablesRunsStartsAgainAtOnce) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  // The rule that places uid 1002 in its lane never ends: the run stays.
  const std::filesystem::path iptables = "/usr/sbin/iptables";
  const std::filesystem::path real = "/usr/sbin/iptables.real";
  const std::filesystem::path held = "/run/held-iptables";
  std::filesystem::rename(iptables, real);
  std::ofstream(iptables) << "#!/bin/bash\n"
                             "case \" $* \" in *' --uid-owner 1002 '*)\n"
                             "  echo $$ > /run/held-iptables; exec sleep 300;;\n"
                             "esac\n"
                             "exec -a iptables /usr/sbin/iptables.real \"$@\"\n";
  std::filesystem::permissions(iptables, std::filesystem::perms(0755));
  std::ofstream("/etc/passwd", std::ios::app)
      << "qmother:x:1002:1002::/nonexistent:/usr/sbin/nologin\n";
  ASSERT_TRUE(waitFor(20, [&] { return readText(held).value_or("").ends_with("\n"); }));
  const pid_t stillRunning = std::stoi(*readText(held));

  filter->stop(SIGKILL);
  std::filesystem::rename(real, iptables);
  startFilter();
  EXPECT_FALSE(filterLogHas("startFilter apply failed")) << readText(filterLog).value_or("");
  EXPECT_EQ(count(iptablesRules(), "-j sievelark-out"), 2u) << iptablesRules();
  ::kill(stillRunning, SIGKILL);
  ::waitpid(stillRunning, nullptr, 0);
}

// An account that opens refused flows as fast as it can adds a few lines to
// the filter's log (a few whole, one with the count), not one a flow; another account's first
// refusal, and the filter's own lines, are still written.
TEST_F(ContentFilterTest, AFloodOfRefusedFlowsAddsAFewLinesToTheLog) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  publish({.shouldBlock = true, .blockedIPs = {"198.51.100.20"}});

  constexpr int flows = 2000;
  // Each a connection the filter refuses at once; bash opens it without a
  // process of its own.
  const auto flood = runCommand(asAccount(
      ordinaryUser,
      {"bash", "-c",
       "n=0; for i in $(seq " + std::to_string(flows) +
           "); do : 3<>/dev/tcp/198.51.100.20/80 || n=$((n+1)); done 2>/dev/null; echo $n"}));
  ASSERT_EQ(flood.output, std::to_string(flows) + "\n") << "every flow refused";
  const std::string line = "drop flow match=ip ip=198.51.100.20";
  EXPECT_LE(count(readText(filterLog).value_or(""), line), 10u)
      << readText(filterLog).value_or("(no log)");
  // Root's first refusal has a line of its own.
  const std::size_t before = count(readText(filterLog).value_or(""), line);
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::refused);
  EXPECT_TRUE(waitFor(10, [&] { return count(readText(filterLog).value_or(""), line) > before; }));
  filter.reset();
  EXPECT_TRUE(filterLogHas("stopFilter reason=15"));
}

// The filter reads a queue per processor: flows sent from each are judged,
// and a peeked flow's bytes are held and released whichever processor sent
// its first packet.
TEST_F(ContentFilterTest, FlowsSentFromEveryProcessorAreJudged) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  publish({.shouldBlock = true,
           .blockedIPs = {"198.51.100.20"},
           .meteredIPPrefixes = {"203.0.113.0/24"},
           .meteredDomains = {"video.example"}});

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) {
      continue;
    }
    std::thread([cpu] {
      cpu_set_t only;
      CPU_ZERO(&only);
      CPU_SET(cpu, &only);
      ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof only, &only), 0);
      EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::refused) << "cpu " << cpu;
      EXPECT_EQ(connectTo("198.51.100.10", 80).kind, FlowOutcome::Kind::answered) << "cpu " << cpu;
      EXPECT_EQ(exchange("203.0.113.10", 443, client_hello::withSNI("www.video.example")).kind,
                FlowOutcome::Kind::reset)
          << "cpu " << cpu;
      EXPECT_EQ(exchange("203.0.113.10", 443, client_hello::withSNI("docs.example")).answer,
                "hello from 203.0.113.10:443\n")
          << "cpu " << cpu;
    }).join();
  }
}

} // namespace
} // namespace qm
