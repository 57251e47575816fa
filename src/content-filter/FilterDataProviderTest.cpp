/*
 * Checks the verdicts that the provider gives new flows, and the log lines it writes, against
 * enforcement states that the tests publish as a file. A test publishes a state, builds a flow
 * that differs from a harmless one in a few fields, and passes it to newFlowVerdict, which also
 * takes up a newly published file. The first fixture covers the choice between rules, names learnt
 * from DNS answers, state switches, code identity checks, the peek table, and start and stop. The
 * second allows one whole flow line a minute and moves the clock itself, to check how refused
 * flows are counted instead of logged. Both work on the fixture's shared clock, provider and
 * captured lines, so what is logged before a check must be cleared or taken first.
 */
#include "content-filter/FilterDataProviderTestFixture.h"
#include "extension-support/DaemonEgressMark.h"

#include <algorithm>
#include <span>

namespace qm {
namespace {

using testing::daemonPid;
using testing::otherPid;
using testing::resolverPid;

// A flow from a socket carrying the daemon's egress mark.
FlowInfo marked(FlowInfo flow) {
  // The mark alone proves nothing: the cases below expect a marked flow from another program to be
  // treated like an unmarked one.
  flow.socketMark = kDaemonEgressMark;
  return flow;
}

// A flow whose address was also answered for `others`.
FlowInfo alsoKnownAs(FlowInfo flow, std::vector<std::string> others) {
  // The flow's own hostname stays as it was. One refused name among all of them is enough for a
  // drop, while the floor's pass by name needs every name to be the floor's: api.floor.test beside
  // cdn.blocked.test is dropped, api.floor.test beside floor.test is allowed.
  flow.otherHostnames = std::move(others);
  return flow;
}

// The same, its names learnt from DNS answers rather than given by the
// platform.
FlowInfo learnt(FlowInfo flow, std::vector<std::string> others = {}) {
  flow.otherHostnames = std::move(others);
  flow.namesFromDnsAnswers = true;
  return flow;
}

// Judges single flows against one state that has an entry for each kind of rule, or against
// variants of it with one switch changed.
class FilterDataProviderTest : public testing::ProviderFixture {
protected:
  FilterEnforcementState fullState() const {
    FilterEnforcementState state;
    state.shouldBlock = true;
    state.blockedDomains = {"blocked.test", "floor.test"};
    state.blockedIPs = {"192.0.2.66", "198.51.100.9"};
    state.meteredIPPrefixes = {"203.0.113.0/24"};
    state.meteredDomains = {"metered.test"};
    state.controlPlaneFloorHosts = {"floor.test"};
    state.controlPlaneFloorIPs = {"198.51.100.9"};
    // Without a live lease the provider fails open, and the cases that expect a drop or a peek
    // would get an allow.
    return leased(state);
  }

  // Compares whole lines, level prefix included, so a line with extra text at its end does not
  // count as a match.
  bool logged(const std::string &line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  // A flow, its verdict and the line it logs (none checked when empty).
  struct VerdictCase {
    const char *name;
    FlowInfo flow;
    NewFlowVerdict expected;
    std::string line;
  };
  // The caller must have published the state already; the cases then run in order on the same
  // provider.
  void expectVerdicts(std::span<const VerdictCase> cases) {
    for (const auto &c : cases) {
      // A line left by an earlier case could otherwise satisfy this one. The line is searched for
      // among the new ones, not compared with all of them, because the first flow after a publish
      // may also log the lease verdict.
      lines_.clear();
      EXPECT_EQ(provider_->newFlowVerdict(c.flow), c.expected) << c.name;
      // An empty line means only that logging goes unchecked for this case, not that the flow must
      // log nothing.
      if (!c.line.empty()) {
        EXPECT_TRUE(logged(c.line)) << c.name << "\n" << ::testing::PrintToString(lines_);
      }
    }
  }
};

TEST_F(FilterDataProviderTest, DecidesEachFlowByTheFirstRuleThatApplies) {
  publish(fullState());
  // Verdicts compare by value, so a peek that asks for an amount other than 4096 fails the metered
  // cases.
  const auto peek = NewFlowVerdict::filterData(4096);
  const auto drop = NewFlowVerdict::drop();
  const auto allow = NewFlowVerdict::allow();
  const VerdictCase cases[] = {
      {"blocked host", flow("192.0.2.1", "443", "blocked.test"), drop,
       "info: drop flow match=host host=blocked.test"},
      {"host matching normalises both sides", flow("192.0.2.1", "443", "News.Blocked.TEST."), drop,
       "info: drop flow match=host host=news.blocked.test"},
      {"blocked address", flow("192.0.2.66", "443"), drop,
       "info: drop flow match=ip ip=192.0.2.66"},
      {"addresses compare as text", flow("::ffff:192.0.2.66", "443"), allow, ""},
      // 64:ff9b::c000:242 is 192.0.2.66 through a NAT64 gateway.
      {"blocked address under the NAT64 prefix", flow("64:ff9b::c000:242", "443"), drop,
       "info: drop flow match=ip ip=64:ff9b::c000:242"},
      {"blocked address under the local-use NAT64 block", flow("64:ff9b:1::c000:242", "443"), drop,
       "info: drop flow match=ip ip=64:ff9b:1::c000:242"},
      {"blocked address under no NAT64 prefix", flow("64:ff9b:2::c000:242", "443"), allow, ""},
      {"the floor address under the NAT64 prefix is no floor's",
       flow("64:ff9b::c633:6409", "443", std::nullopt, daemonPid), drop,
       "info: drop flow match=ip ip=64:ff9b::c633:6409"},
      {"resolver address under the NAT64 prefix", flow("64:ff9b::808:808", "853"), drop,
       "info: drop flow match=encrypted-dns host=? ip=64:ff9b::808:808 "
       "app=org.example.browser proc=org.example.browser"},
      {"metered address under the NAT64 prefix", flow("64:ff9b::cb00:7105", "443"), peek,
       "info: peek flow match=metered-tcp ip=64:ff9b::cb00:7105"},
      {"floor host beats the block, any program", flow("192.0.2.1", "443", "api.floor.test"), allow,
       ""},
      {"floor address for the daemon", flow("198.51.100.9", "443", std::nullopt, daemonPid), allow,
       ""},
      {"floor address for another program goes on", flow("198.51.100.9", "443"), drop,
       "info: drop flow match=ip ip=198.51.100.9"},
      {"resolver host on port 53", flow("192.0.2.1", "53", "dns.google"), allow, ""},
      {"resolver host on port 8443", flow("192.0.2.1", "8443", "dns.google"), drop,
       "info: drop flow match=encrypted-dns host=dns.google ip=192.0.2.1 "
       "app=org.example.browser proc=org.example.browser"},
      {"resolver address on 8443", flow("8.8.8.8", "8443"), allow, ""},
      {"resolver address on 853", flow("8.8.8.8", "853"), drop, ""},
      {"resolver address, port unreadable", flow("8.8.8.8", "https"), drop, ""},
      {"system resolver to a resolver", flow("8.8.8.8", "443", std::nullopt, resolverPid), allow,
       ""},
      {"metered address, TCP 443", flow("203.0.113.5", "443"), peek,
       "info: peek flow match=metered-tcp ip=203.0.113.5"},
      {"metered address, UDP 443", flow("203.0.113.5", "443", std::nullopt, otherPid, 17), drop,
       "info: drop flow match=metered-portproto ip=203.0.113.5"},
      // Plain HTTP is the metered site unmetered; the proxy meters 443 only.
      {"metered address, TCP 80", flow("203.0.113.5", "80"), drop,
       "info: drop flow match=metered-portproto ip=203.0.113.5"},
      {"metered address, TCP 8080", flow("203.0.113.5", "8080"), allow, ""},
      {"metered address, TCP 8080, metered host", flow("203.0.113.5", "8080", "www.metered.test"),
       drop, "info: drop flow match=metered host=www.metered.test"},
      {"daemon's proxy to a metered address",
       marked(flow("203.0.113.5", "443", std::nullopt, daemonPid)), allow, ""},
      {"daemon's proxy to a metered host",
       marked(flow("192.0.2.1", "443", "metered.test", daemonPid)), allow, ""},
      {"daemon without the mark to a metered address",
       flow("203.0.113.5", "443", std::nullopt, daemonPid), peek,
       "info: peek flow match=metered-tcp ip=203.0.113.5"},
      {"daemon without the mark to a metered host",
       flow("192.0.2.1", "443", "metered.test", daemonPid), drop,
       "info: drop flow match=metered host=metered.test"},
      {"the mark from another program", marked(flow("203.0.113.5", "443")), peek,
       "info: peek flow match=metered-tcp ip=203.0.113.5"},
      {"another mark from the daemon",
       [] {
         auto f = flow("192.0.2.1", "443", "metered.test", daemonPid);
         // Flipping one bit gives a value that always differs from the real mark, so this case
         // holds only while the whole mark is compared, not merely tested for being set.
         f.socketMark = kDaemonEgressMark ^ 1;
         return f;
       }(),
       drop, "info: drop flow match=metered host=metered.test"},
      {"unknown source process",
       [] {
         auto f = flow("198.51.100.9", "443", std::nullopt, daemonPid);
         // The flow is built with the daemon's pid, but the lookup now yields nothing. The floor
         // address passes only for a program known to be the daemon, so the flow goes on to the
         // address block and is dropped.
         f.sourceProcess = [] { return std::optional<int>(); };
         return f;
       }(),
       drop, ""},
      {"a blocked name among the address's names",
       alsoKnownAs(flow("192.0.2.1", "443", "shared.test"), {"plain.test", "cdn.blocked.test"}),
       drop, "info: drop flow match=host host=cdn.blocked.test"},
      {"a floor name beside a blocked one",
       alsoKnownAs(flow("192.0.2.1", "443", "api.floor.test"), {"cdn.blocked.test"}), drop, ""},
      {"floor names only", alsoKnownAs(flow("192.0.2.1", "443", "api.floor.test"), {"floor.test"}),
       allow, ""},
      {"a metered name among the address's names",
       alsoKnownAs(flow("192.0.2.1", "443", "shared.test"), {"metered.test"}), drop,
       "info: drop flow match=metered host=metered.test"},
      {"a resolver name among the address's names",
       alsoKnownAs(flow("192.0.2.1", "443", "shared.test"), {"dns.google"}), drop, ""},
      {"not a socket flow",
       [] {
         auto f = flow("192.0.2.66", "443", "blocked.test");
         // Both the address and the host are blocked, so this field alone accounts for the allow.
         f.isSocketFlow = false;
         return f;
       }(),
       allow, ""},
  };
  expectVerdicts(cases);
}

// Whoever answers a query picks the bytes of the names it teaches: a name
// that holds what ends or reorders a line is logged escaped.
TEST_F(FilterDataProviderTest, LogsLearntNamesEscaped) {
  publish(fullState());
  const auto drop = NewFlowVerdict::drop();
  // Each name still ends in a blocked or metered domain, so the odd bytes must not keep the rule
  // from matching; only the logged form changes. The bytes e2 80 a8 are U+2028 and c2 85 are
  // U+0085. The second literal is split because a hex escape takes in as many hex digits as
  // follow, and the b of blocked would become part of it.
  const VerdictCase cases[] = {
      {"line separator", flow("192.0.2.1", "443", "a\xe2\x80\xa8info: x.blocked.test"), drop,
       "info: drop flow match=host host=a\\u2028info: x.blocked.test"},
      {"next line",
       flow("192.0.2.1", "443",
            "a\xc2\x85"
            "b.blocked.test"),
       drop, "info: drop flow match=host host=a\\u0085b.blocked.test"},
      {"right-to-left override", flow("192.0.2.1", "80", "\xe2\x80\xaetxt.metered.test"), drop,
       "info: drop flow match=metered host=\\u202etxt.metered.test"},
      {"new line", flow("192.0.2.1", "443", "a\nb.blocked.test"), drop,
       "info: drop flow match=host host=a\\nb.blocked.test"},
  };
  expectVerdicts(cases);
}

// Whoever runs the DNS server names an address as they please: learnt floor
// names pass the floor's own addresses and keep the rules by name off a flow,
// but lift no rule of its address.
TEST_F(FilterDataProviderTest, LearntFloorNamesLiftNoRuleOfTheAddress) {
  publish(fullState());
  const auto peek = NewFlowVerdict::filterData(4096);
  const auto drop = NewFlowVerdict::drop();
  const auto allow = NewFlowVerdict::allow();
  const VerdictCase cases[] = {
      {"floor names for a blocked address",
       learnt(flow("192.0.2.66", "80", "a1.floor.test"), {"a2.floor.test", "floor.test"}), drop,
       "info: drop flow match=ip ip=192.0.2.66"},
      {"floor names for a metered address", learnt(flow("203.0.113.5", "443", "a1.floor.test")),
       peek, "info: peek flow match=metered-tcp ip=203.0.113.5"},
      {"floor names for a metered address over UDP",
       learnt(flow("203.0.113.5", "443", "a1.floor.test", otherPid, 17)), drop,
       "info: drop flow match=metered-portproto ip=203.0.113.5"},
      {"floor names for a public resolver's address",
       learnt(flow("8.8.8.8", "443", "a1.floor.test")), drop,
       "info: drop flow match=encrypted-dns host=? ip=8.8.8.8 app=org.example.browser "
       "proc=org.example.browser"},
      {"a floor name beside a blocked name",
       learnt(flow("192.0.2.1", "80", "blocked.test"), {"a1.floor.test"}), drop,
       "info: drop flow match=host host=blocked.test"},
      // The floor still wins for its own addresses, which the daemon
      // resolved, even one that is also blocked.
      {"floor names for a floor address", learnt(flow("198.51.100.9", "443", "api.floor.test")),
       allow, ""},
      // And for names that reach no refused address, blocked names included.
      {"floor names for an address no rule refuses",
       learnt(flow("192.0.2.1", "443", "api.floor.test"), {"floor.test"}), allow, ""},
      // A name the platform gives is not the DNS server's to choose.
      {"a floor name from the platform", flow("192.0.2.66", "80", "api.floor.test"), allow, ""},
  };
  expectVerdicts(cases);
}

// The names the flow source must hold against others: those the newest
// trusted rules refuse by name, whatever their lease, and never the floor's.
TEST_F(FilterDataProviderTest, KeepsLearntNamesItsRulesActOn) {
  // With no rules loaded there is no name to hold, so the answer is false even for a name that the
  // state published below refuses.
  EXPECT_FALSE(provider_->keepsLearntName("blocked.test")) << "before any file";
  auto lapsed = fullState();
  // The lease ended one nanosecond ago. Flows are no longer refused under such a state, yet the
  // names must still be kept.
  lapsed.leaseUntilUptimeNs = clocks_->uptimeNs() - 1;
  publish(lapsed);
  // Judging a flow makes the provider take up the published file; the verdict itself does not
  // matter here.
  provider_->newFlowVerdict(flow("192.0.2.1", "443"));
  const std::pair<const char *, bool> cases[] = {
      {"blocked.test", true},     {"www.blocked.test", true}, {"metered.test", true},
      {"floor.test", false},      {"api.floor.test", false},  {"plain.test", false},
      {"notblocked.test", false},
  };
  for (const auto &[name, kept] : cases) {
    EXPECT_EQ(provider_->keepsLearntName(name), kept) << name;
  }
}

// Each variant changes one field of the full state, so a changed verdict can be traced to that
// field.
TEST_F(FilterDataProviderTest, StateSwitchesChangeWhichRulesRun) {
  auto noEnforce = fullState();
  noEnforce.enforce = false;
  auto notBlocking = fullState();
  // This lifts the blocked lists only; a metered host is still dropped.
  notBlocking.shouldBlock = false;
  auto lapsed = fullState();
  // An ended lease lifts the rules whatever the other switches say, so both the blocked host and
  // the public resolver pass.
  lapsed.leaseUntilUptimeNs = clocks_->uptimeNs() - 1;
  struct Case {
    const char *name;
    FilterEnforcementState state;
    FlowInfo flow;
    NewFlowVerdict expected;
  };
  const Case cases[] = {
      {"enforce off skips encrypted DNS", noEnforce, flow("8.8.8.8", "443"),
       NewFlowVerdict::allow()},
      {"enforce off keeps the hard block", noEnforce, flow("192.0.2.66", "443"),
       NewFlowVerdict::drop()},
      {"not blocking: blocked host passes", notBlocking, flow("192.0.2.1", "443", "blocked.test"),
       NewFlowVerdict::allow()},
      {"not blocking: metered rules stay", notBlocking, flow("192.0.2.1", "443", "metered.test"),
       NewFlowVerdict::drop()},
      {"lapsed lease: blocked host", lapsed, flow("192.0.2.1", "443", "blocked.test"),
       NewFlowVerdict::allow()},
      {"lapsed lease: public resolver", lapsed, flow("8.8.8.8", "443"), NewFlowVerdict::allow()},
  };
  for (const auto &c : cases) {
    // The file is replaced before each flow, and the flow must be judged by the new state at once.
    // That holds here because this fixture's provider decodes in place instead of queueing the
    // work.
    publish(c.state);
    EXPECT_EQ(provider_->newFlowVerdict(c.flow), c.expected) << c.name;
  }
}

TEST_F(FilterDataProviderTest, CodeChecksRunOnlyWhereARuleNeedsThem) {
  publish(fullState());
  provider_->newFlowVerdict(flow("192.0.2.1", "443", "plain.test"));
  provider_->newFlowVerdict(flow("192.0.2.66", "443"));
  // An unmarked flow to a metered address cannot be the proxy's: no check.
  provider_->newFlowVerdict(flow("203.0.113.5", "443"));
  // A plain host and an address that is blocked but not on the floor are decided without knowing
  // which program sent the flow.
  EXPECT_EQ(identity_->checks(), 0);
  provider_->newFlowVerdict(marked(flow("203.0.113.5", "443")));
  // The mark claims that the flow is the daemon's proxy, and the claim has to be checked before
  // the metered rule can be lifted. A second check for the same flow would fail here too.
  EXPECT_EQ(identity_->checks(), 1);
}

TEST_F(FilterDataProviderTest, PeekCaptureTableEmptiesAtItsBound) {
  publish(fullState());
  // The flows are equal in every field the test sets, yet each adds a capture, so the table counts
  // flows and not destinations.
  for (std::size_t i = 0; i < FilterDataProvider::maxPeekCaptures; ++i) {
    provider_->newFlowVerdict(flow("203.0.113.5", "443"));
  }
  // The literal pins the bound; a change to maxPeekCaptures has to be made here as well.
  EXPECT_EQ(provider_->peekCaptureCount(), 256u);
  provider_->newFlowVerdict(flow("203.0.113.5", "443"));
  // The flow that finds the table full clears it whole and is then stored alone, so 256 captures
  // become 1, not 256 with the oldest replaced.
  EXPECT_EQ(provider_->peekCaptureCount(), 1u);
}

TEST_F(FilterDataProviderTest, StartAndStopLogTheirOutcome) {
  struct Source : FlowSource {
    // What startFilter gives back, so that one source can first succeed and then fail.
    std::optional<std::string> error;
    std::optional<std::string> startFilter(FlowHandler &) override { return error; }
    std::optional<std::string> run() override { return std::nullopt; }
    void stopFilter() override {}
  } source;
  EXPECT_EQ(provider_->startFilter(source), std::nullopt);
  source.error = "iptables: permission denied";
  // The provider hands the source's error back unchanged; the prefix appears only in the log line.
  EXPECT_EQ(provider_->startFilter(source), source.error);
  provider_->stopFilter(15);
  // The full list is compared, so it also holds that starting with no state file logs nothing
  // about the file or a lease.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{
                             "info: FilterDataProvider started",
                             "error: startFilter apply failed: iptables: permission denied",
                             "info: stopFilter reason=15"}));
}

} // namespace
} // namespace qm

namespace qm {
namespace {

// Counts the lines of refused flows over simulated minutes. Times are given in seconds from
// start_, and the lease is renewed along the way so that a lapse never turns a refusal into an
// allow.
class FlowLinesTest : public testing::ProviderFixture {
protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    // One whole line a minute, so that each count shows plainly.
    flowLinesPerMinute_ = 1;
    // Builds the provider anew after the limit is set, so that it runs with one line a minute.
    // With an empty function the decode is not handed elsewhere, and the first flow below already
    // sees the lease.
    useProvider({});
    state_.shouldBlock = true;
    state_.blockedDomains = {"blocked.test"};
    state_.blockedIPs = {"192.0.2.66", "192.0.2.67"};
    start_ = clocks_->uptimeNs();
    renewLease();
    // The lease's line, before any flow's.
    provider_->newFlowVerdict(flow("192.0.2.1", "443"));
    // Taking the lines here leaves refuse() with flow lines only. The flow matches no rule and
    // logs nothing, so it uses up no account's first line.
    EXPECT_EQ(takeLines(),
              std::vector<std::string>{"info: ENFORCEMENT-HEALTH: daemon lease live, enforcing"});
  }

  // As the daemon does, well before the lease ends.
  void renewLease() {
    const auto state = leased(state_);
    // Remembered so that refuse() can tell when the lease in the file is about to end. The
    // dereference relies on leased() having set the field.
    leaseUntil_ = *state.leaseUntilUptimeNs;
    publish(state);
  }

  // A refused flow of `account` at `seconds` past the start; the lines it
  // wrote.
  std::vector<std::string> refuse(double seconds, std::optional<std::uint32_t> account,
                                  const char *ip, std::optional<std::string> host = {}) {
    // Sets the time outright instead of advancing it, so callers have to pass times that do not go
    // backwards.
    clocks_->setUptimeNs(start_ + static_cast<std::uint64_t>(seconds * 1e9));
    // Renews once less than 30 seconds of the lease remain at the new time. Without this the later
    // flows would be allowed and the drop expected below would fail.
    if (clocks_->uptimeNs() + 30'000'000'000ULL > leaseUntil_) {
      renewLease();
    }
    lines_.clear();
    auto refused = flow(ip, "443", std::move(host));
    // An empty value stands for a flow whose owner could not be found.
    refused.sourceAccount = account;
    EXPECT_EQ(provider_->newFlowVerdict(refused), NewFlowVerdict::drop()) << ip;
    return takeLines();
  }

  FilterEnforcementState state_;
  std::uint64_t start_ = 0;
  std::uint64_t leaseUntil_ = 0;
};

// The first line of each kind from each account, then one a minute or more
// later that tells how many were counted; flows whose owner is unknown are
// counted by destination.
TEST_F(FlowLinesTest, RefusedFlowsAreCountedPerAccountAndKind) {
  // Builds the line that ends a quiet minute: the current flow's own line followed by the count of
  // those held back. The current flow is not part of that count.
  const auto more = [](const std::string &line, int count, const std::string &who) {
    return line + " (and " + std::to_string(count) + " more from " + who +
           " since the last such line, counted, not logged)";
  };
  const std::string byIP66 = "info: drop flow match=ip ip=192.0.2.66";
  const std::string byIP67 = "info: drop flow match=ip ip=192.0.2.67";
  const std::string byHost = "info: drop flow match=host host=blocked.test";
  struct Step {
    double at;
    std::optional<std::uint32_t> account;
    const char *ip;
    std::optional<std::string> host;
    // Empty when the flow is only counted.
    std::vector<std::string> written;
  };
  const Step steps[] = {
      {0, 1001, "192.0.2.66", {}, {byIP66}},
      {1, 1001, "192.0.2.67", {}, {}},
      {2, 1001, "192.0.2.66", {}, {}},
      {3, 1001, "192.0.2.1", "blocked.test", {byHost}},
      {4, 1002, "192.0.2.66", {}, {byIP66}},
      {5, std::nullopt, "192.0.2.66", {}, {byIP66}},
      {6, std::nullopt, "192.0.2.66", {}, {}},
      {7, std::nullopt, "192.0.2.67", {}, {byIP67}},
      {59.9, 1001, "192.0.2.66", {}, {}},
      {60, 1001, "192.0.2.67", {}, {more(byIP67, 3, "uid 1001")}},
      {61, 1001, "192.0.2.67", {}, {}},
      {70, std::nullopt, "192.0.2.66", {}, {more(byIP66, 1, "an unknown account")}},
  };
  for (const Step &step : steps) {
    EXPECT_EQ(refuse(step.at, step.account, step.ip, step.host), step.written) << step.at;
  }
}

// An account that refuses itself flows as fast as it can adds a line a
// minute, while the filter's own lines and another account's first line are
// written.
TEST_F(FlowLinesTest, AFloodOfOneAccountAddsALineAMinuteAndCrowdsOutNothing) {
  std::size_t written = 0;
  // Ten flows a second from 0 to 599.9 seconds.
  for (int i = 0; i < 6'000; ++i) {
    written += refuse(i * 0.1, 1001, "192.0.2.66").size();
  }
  // One line at the start and one after each full minute up to about 540 seconds make 10; the next
  // would be due at about 600, just after the last flow.
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(refuse(601, 1002, "192.0.2.66").size(), 1u);
  provider_->stopFilter(15);
  // Flows counted since the last line are still unreported at this point, and stopping writes no
  // summary for them.
  EXPECT_EQ(takeLines(), std::vector<std::string>{"info: stopFilter reason=15"});
}

} // namespace
} // namespace qm
