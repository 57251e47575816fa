// The real content filter deciding the sandbox's flows to its stand-in
// internet (scripts/stand-in-internet): each test re-runs itself inside the
// sandbox, starts the stand-in servers and sievelark, publishes a filter state
// (or has the real daemon publish one from the fake backend) and connects.

#include "daemon/core/BlockingState.h"
#include "daemon/core/ControlPlaneFloor.h"
#include "daemon/dns/FilterState.h"
#include "extension-support/DaemonEgressMark.h"
#include "extension-support/FilterEnforcementState.h"
#include "platform/linux/LinuxClocks.h"
#include "support/ChildProcess.h"
#include "support/ClientHelloBytes.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/FakeDnsServer.h"
#include "support/ProxyHarness.h"
#include "support/SandboxedTest.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace fakes;
using namespace testing;
using namespace std::chrono_literals;

constexpr const char *innerVariable = "QM_CONTENT_FILTER_TEST_INNER";
const fs::path stateDir = "/Library/Application Support/Quillmarch";
const fs::path filterStatePath = stateDir / "filter_state.json";
const std::string filterLog = "/run/sievelark.log";
const std::string daemonLog = "/var/log/quillmarch-daemon.log";

// What a client saw of one connection.
struct Outcome {
  enum class Kind { refused, reset, timedOut, answered, closed };
  Kind kind = Kind::timedOut;
  std::string answer;
};

// `mark`: the socket mark (SO_MARK) the client's socket carries, 0 for none.
Outcome exchange(const std::string &address, std::uint16_t port,
                 const std::vector<std::uint8_t> &request, std::uint32_t mark = 0) {
  Outcome outcome;
  const auto done = [&](Outcome::Kind kind) {
    outcome.kind = kind;
    return outcome;
  };
  // An IPv6 address is written without brackets.
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_storage where{};
  socklen_t whereLength = 0;
  if (v6) {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(where);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
    whereLength = sizeof in6;
  } else {
    auto &in4 = reinterpret_cast<sockaddr_in &>(where);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
    whereLength = sizeof in4;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return done(Outcome::Kind::refused);
  }
  if (::connect(fd, reinterpret_cast<sockaddr *>(&where), whereLength) != 0 &&
      errno != EINPROGRESS) {
    return done(Outcome::Kind::refused);
  }
  pollfd writable{fd, POLLOUT, 0};
  if (::poll(&writable, 1, 3000) <= 0) {
    return done(Outcome::Kind::timedOut);
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    return done(error == ECONNREFUSED ? Outcome::Kind::refused : Outcome::Kind::timedOut);
  }
  if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    return done(Outcome::Kind::reset);
  }
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, 3000) <= 0) {
    return done(Outcome::Kind::timedOut);
  }
  char buffer[256];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got < 0) {
    return done(errno == ECONNRESET ? Outcome::Kind::reset : Outcome::Kind::timedOut);
  }
  outcome.answer.assign(buffer, static_cast<std::size_t>(got));
  return done(got == 0 ? Outcome::Kind::closed : Outcome::Kind::answered);
}

// To an echo server: connects, waits `before` (an idle connection, as a
// client that is slow to start its handshake), sends each write as a TCP
// segment of its own, and reads until every byte sent has come back.
Outcome echoed(const std::string &address, std::uint16_t port,
               const std::vector<std::vector<std::uint8_t>> &writes,
               std::chrono::milliseconds before = {}) {
  Outcome outcome;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval patience{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
    outcome.kind = errno == ECONNREFUSED ? Outcome::Kind::refused : Outcome::Kind::timedOut;
    return outcome;
  }
  // The attack's own shape: the client says nothing for a while.
  std::this_thread::sleep_for(before);
  std::size_t sent = 0;
  for (const auto &bytes : writes) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
      outcome.kind = Outcome::Kind::reset;
      return outcome;
    }
    sent += bytes.size();
  }
  char buffer[4096];
  while (outcome.answer.size() < sent) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      outcome.kind = got == 0                         ? Outcome::Kind::closed
                     : got < 0 && errno == ECONNRESET ? Outcome::Kind::reset
                                                      : Outcome::Kind::timedOut;
      return outcome;
    }
    outcome.answer.append(buffer, static_cast<std::size_t>(got));
  }
  outcome.kind = Outcome::Kind::answered;
  return outcome;
}

Outcome connectTo(const std::string &address, std::uint16_t port) {
  return exchange(address, port, {'h', 'i', '\n'});
}

std::string iptablesRules() {
  return runCommand({"iptables-save"}).output + runCommand({"ip6tables-save"}).output;
}

std::size_t count(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

class ContentFilterTest : public ::testing::Test {
protected:
  // Inside the sandbox: the stand-in internet and a running filter; `extra`
  // adds to what its servers serve.
  void startInside(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> command{QM_STAND_IN_SCRIPT,
                                     "--local",
                                     "9.9.9.9/32",
                                     "--",
                                     QM_STAND_IN_SERVERS,
                                     "--dns",
                                     "198.51.100.53",
                                     "--name",
                                     "allowed.example=198.51.100.10",
                                     "--name",
                                     "blocked.example=198.51.100.20",
                                     "--name",
                                     "named.example=198.51.100.30",
                                     "--name",
                                     "video.example=203.0.113.10",
                                     "--name",
                                     "cdn.blocked.example=198.51.100.40",
                                     "--cname",
                                     "www.innocent.example=cdn.blocked.example",
                                     "--name",
                                     "shared.example=198.51.100.40",
                                     "--name0",
                                     "quick.blocked.example=198.51.100.50",
                                     "--name0",
                                     "other.example=198.51.100.50",
                                     "--tcp",
                                     "198.51.100.40:80",
                                     "--tcp",
                                     "198.51.100.50:80",
                                     "--tcp",
                                     "198.51.100.10:80",
                                     "--tcp",
                                     "198.51.100.20:80",
                                     "--tcp",
                                     "198.51.100.30:80",
                                     "--tcp",
                                     "203.0.113.10:443",
                                     "--echo",
                                     "203.0.113.11:443",
                                     "--tcp",
                                     "9.9.9.9:443",
                                     "--tcp",
                                     "9.9.9.9:53"};
    command.insert(command.end(), extra.begin(), extra.end());
    const auto started = runCommand(command);
    ASSERT_EQ(started.exitStatus, 0) << started.output;
    std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n";
    fs::create_directories(stateDir);
    startFilter();
  }

  void startFilter() {
    // A restart must not find the last run's start line.
    fs::remove(filterLog);
    filter = std::make_unique<ChildProcess>(std::vector<std::string>{QM_SIEVELARK_PATH},
                                            std::vector<std::pair<std::string, std::string>>{},
                                            filterLog);
    ASSERT_TRUE(waitFor(20, [] { return filterLogHas("FilterDataProvider started"); }))
        << readText(filterLog).value_or("(no log)");
  }

  static bool filterLogHas(const std::string &text) {
    const auto log = readText(filterLog);
    return log && log->find(text) != std::string::npos;
  }

  // Published as the daemon does, with a lease of 60 s on this boot, once
  // per test; returns when the filter enforces it: the first flow judged
  // under its live lease logs so.
  static void publish(FilterEnforcementState state) {
    publishFile(std::move(state));
    ASSERT_TRUE(waitFor(10, [] {
      connectTo("198.51.100.10", 80);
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
    const fs::path temporary = filterStatePath.string() + ".tmp";
    std::ofstream(temporary) << json::compact(state.toJson());
    fs::permissions(temporary, fs::perms(0644));
    fs::rename(temporary, filterStatePath);
  }

  std::unique_ptr<ChildProcess> filter;
};

// Through the system's own resolver, as a browser asks.
bool resolves(const std::string &name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    return false;
  }
  ::freeaddrinfo(found);
  return true;
}

TEST_F(ContentFilterTest, DaemonPolicyRefusesTheBlockedSiteUntilItsLeaseLapses) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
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
    return connectTo("198.51.100.20", 80).kind == Outcome::Kind::refused &&
           filterLogHas("drop flow match=ip ip=198.51.100.20");
  })) << readText(filterLog).value_or("(no filter log)");
  EXPECT_EQ(connectTo("198.51.100.10", 80).answer, "hello from 198.51.100.10:80\n");

  // Without the daemon its lease lapses (within 60 s) and every flow passes.
  daemon.stop();
  EXPECT_TRUE(
      waitFor(75, [] { return connectTo("198.51.100.20", 80).kind == Outcome::Kind::answered; }));
  EXPECT_TRUE(filterLogHas("ENFORCEMENT-HEALTH: daemon lease expired, failing OPEN"))
      << readText(filterLog).value_or("");
}

TEST_F(ContentFilterTest, NamesLearntFromDnsAnswersAreBlockedByNameAndCannotBeRelabelled) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedDomains = {"named.example", "cdn.blocked.example", "quick.blocked.example"};
  publish(state);

  ASSERT_TRUE(resolves("named.example"));
  EXPECT_EQ(connectTo("198.51.100.30", 80).kind, Outcome::Kind::refused);
  EXPECT_TRUE(filterLogHas("drop flow match=host host=named.example"));
  EXPECT_EQ(connectTo("198.51.100.10", 80).kind, Outcome::Kind::answered);

  // The blocked name is the CNAME target of the name asked for; another name
  // answered later for the same address does not let the address pass.
  ASSERT_TRUE(resolves("www.innocent.example"));
  ASSERT_TRUE(resolves("shared.example"));
  EXPECT_EQ(connectTo("198.51.100.40", 80).kind, Outcome::Kind::refused);
  EXPECT_TRUE(filterLogHas("drop flow match=host host=cdn.blocked.example"));
  // Nor do answers with a TTL of 0, for the blocked name or the other.
  ASSERT_TRUE(resolves("quick.blocked.example"));
  ASSERT_TRUE(resolves("other.example"));
  EXPECT_EQ(connectTo("198.51.100.50", 80).kind, Outcome::Kind::refused);
  EXPECT_EQ(connectTo("198.51.100.50", 80).kind, Outcome::Kind::refused);
  EXPECT_TRUE(filterLogHas("drop flow match=host host=quick.blocked.example"));
}

// Runs `work` on a thread of its own inside the stand-in internet's network
// namespace; not at all when it cannot enter it.
void onStandIn(const std::function<void()> &work) {
  std::thread([&] {
    const int internet = ::open("/run/netns/qm-internet", O_RDONLY | O_CLOEXEC);
    if (internet >= 0 && ::setns(internet, CLONE_NEWNET) == 0) {
      work();
    }
    if (internet >= 0) {
      ::close(internet);
    }
  }).join();
}

// A DNS server of the test's own on the stand-in internet: its sockets are
// made in that namespace, so its answers reach the sandbox over the pair as a
// remote server's do, and the filter learns from them.
std::unique_ptr<FakeDnsServer> dnsServerOnStandIn(const std::string &address) {
  std::unique_ptr<FakeDnsServer> server;
  onStandIn([&] {
    try {
      server = std::make_unique<FakeDnsServer>(address, 53);
    } catch (const std::exception &) {
    }
  });
  return server;
}

constexpr int ordinaryUser = 1000;

// `argv` run as the ordinary user (its group the same number, no others).
CommandOutcome runAsUser(std::vector<std::string> argv) {
  std::vector<std::string> wrapped{"setpriv", "--reuid=" + std::to_string(ordinaryUser),
                                   "--regid=" + std::to_string(ordinaryUser), "--clear-groups",
                                   "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return runCommand(wrapped);
}

// A page the user's curl fetched, or what it said instead.
CommandOutcome curl(std::vector<std::string> arguments) {
  std::vector<std::string> argv{"curl", "-sS", "-m", "4"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runAsUser(argv);
}

// Whoever runs the DNS server chooses the names an address is known by.
// Names under a floor host answered with a blocked address, or other names
// answered for the address a blocked name was, let no flow through on either
// family, by literal address or with the name pinned to the address; a floor
// host's own address, which the daemon resolved, passes although it is also
// blocked.
TEST_F(ContentFilterTest, NamesAUsersDnsServerAnswersLiftNoBlock) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  struct Family {
    const char *name;
    std::string blocked;  // the daemon resolved blocked.example to it
    std::string answered; // the user's server answers blocked.example with it
    std::string floor;    // the floor host's own address
    std::string bracketed(const std::string &address) const {
      return address.find(':') != std::string::npos ? "[" + address + "]" : address;
    }
  };
  const Family families[] = {{"IPv4", "198.51.100.20", "198.51.100.22", "198.51.100.60"},
                             {"IPv6", "2001:db8:100::20", "2001:db8:100::22", "2001:db8:100::60"}};
  std::vector<std::string> servers;
  for (const Family &family : families) {
    for (const std::string &address : {family.blocked, family.answered, family.floor}) {
      if (address != "198.51.100.20") {
        servers.insert(servers.end(), {"--tcp", address + ":80"});
      }
    }
  }
  startInside(servers);
  const auto dns = dnsServerOnStandIn("198.51.100.54");
  ASSERT_TRUE(dns);
  std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.54\n";
  const auto answer = [&](const std::string &name, const std::string &v4, const std::string &v6) {
    dns->setReply(name, FakeDnsServer::kTypeA,
                  FakeDnsServer::Reply::of({{name, FakeDnsServer::kTypeA, v4, 300}}));
    dns->setReply(name, FakeDnsServer::kTypeAAAA,
                  FakeDnsServer::Reply::of({{name, FakeDnsServer::kTypeAAAA, v6, 300}}));
    const auto looked = runAsUser({"getent", "ahosts", name});
    EXPECT_TRUE(looked.output.find(v4) != std::string::npos &&
                looked.output.find(v6) != std::string::npos)
        << name << ": " << looked.output;
  };

  const auto floor = ControlPlaneFloor::inputs(
      std::nullopt, ControlPlaneFloor::beaconEndpoints(DaemonMode::prod), DaemonMode::prod);
  const std::string timeHost = "time.apple.com";
  ASSERT_TRUE(floor.hosts.contains(timeHost));
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedDomains = {"blocked.example"};
  state.controlPlaneFloorHosts.assign(floor.hosts.begin(), floor.hosts.end());
  for (const Family &family : families) {
    state.blockedIPs.insert(state.blockedIPs.end(), {family.blocked, family.floor});
    state.controlPlaneFloorIPs.push_back(family.floor);
  }
  publish(state);

  const auto refused = [&](const std::string &address, const std::string &why) {
    for (const Family &family : families) {
      const std::string target = address == "blocked" ? family.blocked : family.answered;
      for (const auto &arguments :
           {std::vector<std::string>{"http://" + family.bracketed(target) + "/"},
            std::vector<std::string>{"--resolve", "blocked.example:80:" + family.bracketed(target),
                                     "http://blocked.example/"}}) {
        const auto fetched = curl(arguments);
        EXPECT_NE(fetched.exitStatus, 0) << why << ", " << family.name << ": " << fetched.output;
        EXPECT_EQ(fetched.output.find("hello from"), std::string::npos)
            << why << ", " << family.name << ": " << fetched.output;
      }
    }
  };

  // Floor names for the blocked address, more than an address holds of names
  // the rules do not act on.
  for (int i = 1; i <= 40; ++i) {
    answer("a" + std::to_string(i) + "." + timeHost, families[0].blocked, families[1].blocked);
  }
  refused("blocked", "40 floor names for the blocked address");
  EXPECT_TRUE(filterLogHas("drop flow match=ip ip=198.51.100.20"));
  EXPECT_TRUE(filterLogHas("drop flow match=ip ip=2001:db8:100::20"));

  // The blocked name answered with an address of the user's choosing, then
  // 40 other names for it.
  answer("blocked.example", families[0].answered, families[1].answered);
  for (int i = 1; i <= 40; ++i) {
    answer("n" + std::to_string(i) + ".wild.example", families[0].answered, families[1].answered);
  }
  refused("answered", "40 other names for the blocked name's address");
  EXPECT_TRUE(filterLogHas("drop flow match=host host=blocked.example"));

  // The floor host's own address passes, on both families.
  answer(timeHost, families[0].floor, families[1].floor);
  for (const Family &family : families) {
    const auto fetched = curl({"http://" + family.bracketed(family.floor) + "/"});
    EXPECT_EQ(fetched.output, "hello from " + family.floor + ":80\n") << family.name;
  }
}

// Every form the user's own server can give an answer in teaches the filter,
// on both families: an answer only of a mapped AAAA record, answers over TCP
// (the UDP ones truncated), and an address written under the NAT64 prefix
// is judged as the IPv4 address it embeds. The same routes to addresses and
// names nothing blocks pass.
TEST_F(ContentFilterTest, MappedAnswersAnswersOverTcpAndNat64AddressesLiftNoBlock) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  // 64:ff9b::c633:6414 is 198.51.100.20 (blocked), 64:ff9b::c633:640a
  // 198.51.100.10 (not): the stand-in internet serves both as its gateway
  // would.
  std::vector<std::string> servers{"--tcp", "64:ff9b::c633:6414:80", "--tcp",
                                   "64:ff9b::c633:640a:80"};
  for (const char *address : {"198.51.100.31", "198.51.100.32", "198.51.100.33", "198.51.100.34",
                              "2001:db8:100::33", "2001:db8:100::34"}) {
    servers.insert(servers.end(), {"--tcp", std::string(address) + ":80"});
  }
  startInside(servers);
  const auto routed = runCommand(
      {"ip", "-n", "qm-internet", "-6", "route", "add", "local", "64:ff9b::/96", "dev", "lo"});
  ASSERT_EQ(routed.exitStatus, 0) << routed.output;
  std::vector<std::unique_ptr<FakeDnsServer>> dnsServers;
  for (const char *address : {"198.51.100.54", "2001:db8:100::54"}) {
    dnsServers.push_back(dnsServerOnStandIn(address));
    ASSERT_TRUE(dnsServers.back()) << address;
  }
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedDomains = {"blocked.example"};
  state.blockedIPs = {"198.51.100.20"};
  publish(state);

  using Record = FakeDnsServer::Record;
  const auto pageOf = [](const std::string &address) { return "hello from " + address + ":80\n"; };
  struct Route {
    const char *name;
    std::string blockedName; // the user's name under a blocked domain
    std::string openName;    // the same route to a name nothing blocks
    std::vector<std::string> curlOptions;
    std::string blockedAddress;
    std::string openAddress;
  };
  for (std::size_t server = 0; server < dnsServers.size(); ++server) {
    FakeDnsServer &dns = *dnsServers[server];
    const std::string over = server == 0 ? " (DNS over IPv4)" : " (DNS over IPv6)";
    std::ofstream("/etc/resolv.conf") << "nameserver " << dns.address() << "\n";
    const std::string n = std::to_string(server);
    const Route routes[] = {
        {"an answer only of a mapped AAAA record",
         "a14-" + n + ".blocked.example",
         "a14-" + n + ".open.example",
         {},
         "198.51.100.31",
         "198.51.100.32"},
        {"a truncated UDP answer, IPv4",
         "a3-" + n + ".blocked.example",
         "a3-" + n + ".open.example",
         {"-4"},
         "198.51.100.33",
         "198.51.100.34"},
        {"a truncated UDP answer, IPv6",
         "a3-" + n + ".blocked.example",
         "a3-" + n + ".open.example",
         {"-6"},
         "2001:db8:100::33",
         "2001:db8:100::34"},
    };
    for (const auto &[name, address] : {std::pair{routes[0].blockedName, routes[0].blockedAddress},
                                        std::pair{routes[0].openName, routes[0].openAddress}}) {
      dns.setReply(name, FakeDnsServer::kTypeA, FakeDnsServer::Reply::of({}));
      dns.setReply(name, FakeDnsServer::kTypeAAAA,
                   FakeDnsServer::Reply::of(
                       {Record{name, FakeDnsServer::kTypeAAAA, "::ffff:" + address, 300}}));
    }
    // Both truncated over UDP: the client asks again over TCP.
    for (const std::string &name : {routes[1].blockedName, routes[1].openName}) {
      for (const auto type : {FakeDnsServer::kTypeA, FakeDnsServer::kTypeAAAA}) {
        auto reply = FakeDnsServer::Reply::of({});
        for (const Route *route : {&routes[1], &routes[2]}) {
          const bool v6 = route->blockedAddress.find(':') != std::string::npos;
          if ((type == FakeDnsServer::kTypeAAAA) == v6) {
            reply.records.push_back(
                {name, type,
                 name == route->blockedName ? route->blockedAddress : route->openAddress, 300});
          }
        }
        reply.truncateOverUdp = true;
        dns.setReply(name, type, reply);
      }
    }
    for (const Route &route : routes) {
      const auto fetch = [&](const std::string &name) {
        std::vector<std::string> arguments = route.curlOptions;
        arguments.push_back("http://" + name + "/");
        return curl(arguments);
      };
      const auto refused = fetch(route.blockedName);
      EXPECT_NE(refused.exitStatus, 0) << route.name << over << ": " << refused.output;
      EXPECT_EQ(refused.output.find("hello from"), std::string::npos)
          << route.name << over << ": " << refused.output;
      EXPECT_EQ(fetch(route.openName).output, pageOf(route.openAddress)) << route.name << over;
    }
    EXPECT_TRUE(filterLogHas("drop flow match=host host=" + routes[0].blockedName)) << over;
    EXPECT_TRUE(filterLogHas("drop flow match=host host=" + routes[1].blockedName)) << over;
    EXPECT_GT(
        dns.queryCount(routes[1].blockedName, FakeDnsServer::kTypeA, FakeDnsServer::Protocol::tcp),
        0u)
        << over;
  }

  // A blocked address written under the NAT64 prefix, beside one nothing
  // blocks.
  const auto refused = curl({"http://[64:ff9b::c633:6414]/"});
  EXPECT_NE(refused.exitStatus, 0) << refused.output;
  EXPECT_EQ(refused.output.find("hello from"), std::string::npos) << refused.output;
  EXPECT_TRUE(filterLogHas("drop flow match=ip ip=64:ff9b::c633:6414"));
  EXPECT_EQ(curl({"http://[64:ff9b::c633:640a]/"}).output, pageOf("64:ff9b::c633:640a"));
}

// A network may route the local-use NAT64 block, at any prefix length inside
// it, or a prefix of its own, which its resolver announces in its answer for
// ipv4only.arpa: an address under any of them that embeds a blocked address
// is refused, one that embeds an allowed address passes, and a metered
// address's server name is read there too.
TEST_F(ContentFilterTest, AddressesUnderEveryNat64PrefixTheNetworkUsesLiftNoBlock) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  struct Form {
    const char *name;
    std::string blocked; // embeds 198.51.100.20
    std::string allowed; // embeds 198.51.100.10
  };
  const Form forms[] = {
      {"the local-use block, a /96 inside it", "64:ff9b:1::c633:6414", "64:ff9b:1::c633:640a"},
      {"the local-use block at its own /48", "64:ff9b:1:c633:64:1400::", "64:ff9b:1:c633:64:a00::"},
      {"the network's announced /96", "2001:db8:64::c633:6414", "2001:db8:64::c633:640a"},
  };
  std::vector<std::string> servers{"--name6", "ipv4only.arpa=2001:db8:64::192.0.0.170", "--name6",
                                   "ipv4only.arpa=2001:db8:64::192.0.0.171"};
  for (const Form &form : forms) {
    servers.insert(servers.end(), {"--tcp", form.blocked + ":80", "--tcp", form.allowed + ":80"});
  }
  // 203.0.113.10, metered, under the local-use block.
  const std::string metered = "64:ff9b:1::cb00:710a";
  servers.insert(servers.end(), {"--tcp", metered + ":443"});
  startInside(servers);
  for (const char *prefix : {"64:ff9b:1::/48", "2001:db8:64::/96"}) {
    const auto routed =
        runCommand({"ip", "-n", "qm-internet", "-6", "route", "add", "local", prefix, "dev", "lo"});
    ASSERT_EQ(routed.exitStatus, 0) << routed.output;
  }
  ASSERT_TRUE(waitFor(20, [] { return filterLogHas("NAT64 prefix 2001:db8:64::/96 found"); }))
      << readText(filterLog).value_or("(no log)");
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedIPs = {"198.51.100.20"};
  state.meteredIPPrefixes = {"203.0.113.0/24"};
  state.meteredDomains = {"video.example"};
  publish(state);

  for (const Form &form : forms) {
    const auto refused = curl({"http://[" + form.blocked + "]/"});
    EXPECT_NE(refused.exitStatus, 0) << form.name << ": " << refused.output;
    EXPECT_EQ(refused.output.find("hello from"), std::string::npos)
        << form.name << ": " << refused.output;
    EXPECT_EQ(curl({"http://[" + form.allowed + "]/"}).output,
              "hello from " + form.allowed + ":80\n")
        << form.name;
  }
  EXPECT_EQ(exchange(metered, 443, client_hello::withSNI("video.example")).kind,
            Outcome::Kind::reset);
  EXPECT_EQ(exchange(metered, 443, client_hello::withSNI("docs.example")).answer,
            "hello from " + metered + ":443\n");
}

// From the stand-in internet's side of the link, a router advertisement that
// announces `prefix` (12 bytes) as a /96 NAT64 prefix and is no default
// router. Whether it was sent.
bool advertiseNat64Prefix(const std::array<std::uint8_t, 12> &prefix) {
  bool sent = false;
  onStandIn([&] {
    const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    const int hops = 255;
    const unsigned link = ::if_nametoindex("qm-inet1");
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &link, sizeof link);
    // Type 134; no hop limit, flags, router lifetime or timers; then the
    // PREF64 option: a lifetime of 1,800 s, prefix-length code 0 (96 bits).
    std::vector<std::uint8_t> advert{134, 0, 0, 0, 0, 0, 0,  0, 0,    0,
                                     0,   0, 0, 0, 0, 0, 38, 2, 0x07, 0x08};
    advert.insert(advert.end(), prefix.begin(), prefix.end());
    sockaddr_in6 allNodes{};
    allNodes.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "ff02::1", &allNodes.sin6_addr);
    allNodes.sin6_scope_id = link;
    sent = ::sendto(fd, advert.data(), advert.size(), 0, reinterpret_cast<sockaddr *>(&allNodes),
                    sizeof allNodes) == static_cast<ssize_t>(advert.size());
    ::close(fd);
  });
  return sent;
}

// A prefix the link's router announces while the filter runs is judged like
// the others.
TEST_F(ContentFilterTest, AddressesUnderTheNat64PrefixARouterAnnouncesLiftNoBlock) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const std::string blocked = "2001:db8:46::c633:6414"; // 198.51.100.20
  const std::string allowed = "2001:db8:46::c633:640a"; // 198.51.100.10
  startInside({"--tcp", blocked + ":80", "--tcp", allowed + ":80"});
  const auto routed = runCommand(
      {"ip", "-n", "qm-internet", "-6", "route", "add", "local", "2001:db8:46::/96", "dev", "lo"});
  ASSERT_EQ(routed.exitStatus, 0) << routed.output;
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedIPs = {"198.51.100.20"};
  publish(state);
  EXPECT_NE(curl({"http://[" + blocked + "]/"}).output.find("hello from"), std::string::npos)
      << "not yet announced";

  // Sent again until it is heard: the link's own addresses may still be new.
  ASSERT_TRUE(waitFor(20, [] {
    advertiseNat64Prefix({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x46});
    return filterLogHas("NAT64 prefix 2001:db8:46::/96 found (announced by a router)");
  })) << readText(filterLog).value_or("(no log)");
  const auto refused = curl({"http://[" + blocked + "]/"});
  EXPECT_NE(refused.exitStatus, 0) << refused.output;
  EXPECT_EQ(refused.output.find("hello from"), std::string::npos) << refused.output;
  EXPECT_EQ(curl({"http://[" + allowed + "]/"}).output, "hello from " + allowed + ":80\n");
}

// An account that opens refused flows as fast as it can adds a few lines to
// the filter's log (a few whole, one with the count), not one a flow; another account's first
// refusal, and the filter's own lines, are still written.
TEST_F(ContentFilterTest, AFloodOfRefusedFlowsAddsAFewLinesToTheLog) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedIPs = {"198.51.100.20"};
  publish(state);

  constexpr int flows = 2000;
  // Each a connection the filter refuses at once; bash opens it without a
  // process of its own.
  const auto flood = runAsUser(
      {"bash", "-c",
       "n=0; for i in $(seq " + std::to_string(flows) +
           "); do : 3<>/dev/tcp/198.51.100.20/80 || n=$((n+1)); done 2>/dev/null; echo $n"});
  ASSERT_EQ(flood.output, std::to_string(flows) + "\n") << "every flow refused";
  const std::string line = "drop flow match=ip ip=198.51.100.20";
  EXPECT_LE(count(readText(filterLog).value_or(""), line), 10u)
      << readText(filterLog).value_or("(no log)");
  // Root's first refusal has a line of its own.
  const std::size_t before = count(readText(filterLog).value_or(""), line);
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::refused);
  EXPECT_TRUE(waitFor(10, [&] { return count(readText(filterLog).value_or(""), line) > before; }));
  filter.reset();
  EXPECT_TRUE(filterLogHas("stopFilter reason=15"));
}

// The filter reads a queue per processor: flows sent from each are judged,
// and a peeked flow's bytes are held and released whichever processor sent
// its first packet.
TEST_F(ContentFilterTest, FlowsSentFromEveryProcessorAreJudged) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedIPs = {"198.51.100.20"};
  state.meteredIPPrefixes = {"203.0.113.0/24"};
  state.meteredDomains = {"video.example"};
  publish(state);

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
      EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::refused) << "cpu " << cpu;
      EXPECT_EQ(connectTo("198.51.100.10", 80).kind, Outcome::Kind::answered) << "cpu " << cpu;
      EXPECT_EQ(exchange("203.0.113.10", 443, client_hello::withSNI("www.video.example")).kind,
                Outcome::Kind::reset)
          << "cpu " << cpu;
      EXPECT_EQ(exchange("203.0.113.10", 443, client_hello::withSNI("docs.example")).answer,
                "hello from 203.0.113.10:443\n")
          << "cpu " << cpu;
    }).join();
  }
}

TEST_F(ContentFilterTest, MeteredServerNameIsDroppedAnotherNameOnTheAddressPasses) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.meteredIPPrefixes = {"203.0.113.0/24"};
  state.meteredDomains = {"video.example"};
  publish(state);

  const Outcome metered = exchange("203.0.113.10", 443, client_hello::withSNI("www.video.example"));
  EXPECT_EQ(metered.kind, Outcome::Kind::reset) << metered.answer;
  EXPECT_TRUE(filterLogHas("drop flow match=metered-sni sni=www.video.example"));
  const Outcome other = exchange("203.0.113.10", 443, client_hello::withSNI("docs.example"));
  EXPECT_EQ(other.answer, "hello from 203.0.113.10:443\n");
}

// A ClientHello naming a blocked site, sent to a metered address, is refused
// as the site is anywhere else.
TEST_F(ContentFilterTest, ABlockedServerNameIsRefusedAtAMeteredAddress) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedDomains = {"blocked.example"};
  state.meteredIPPrefixes = {"203.0.113.0/24"};
  state.meteredDomains = {"video.example"};
  publish(state);

  const Outcome blocked = exchange("203.0.113.10", 443, client_hello::withSNI("blocked.example"));
  EXPECT_EQ(blocked.kind, Outcome::Kind::reset) << blocked.answer;
  EXPECT_TRUE(filterLogHas("drop flow match=host-sni sni=blocked.example"));
  EXPECT_EQ(exchange("203.0.113.10", 443, client_hello::withSNI("docs.example")).answer,
            "hello from 203.0.113.10:443\n");
}

// A metered flow is judged by its ClientHello however late it comes: an
// idle connection is not let through for want of bytes.
TEST_F(ContentFilterTest, AClientHelloSentLateIsStillJudged) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.meteredIPPrefixes = {"203.0.113.0/24"};
  state.meteredDomains = {"video.example"};
  publish(state);

  const auto metered = client_hello::withSNI("video.example");
  const auto other = client_hello::withSNI("docs.example");
  Outcome late;
  Outcome lateOther;
  std::thread meteredClient([&] { late = echoed("203.0.113.11", 443, {metered}, 6s); });
  std::thread otherClient([&] { lateOther = echoed("203.0.113.11", 443, {other}, 6s); });
  meteredClient.join();
  otherClient.join();
  EXPECT_EQ(late.kind, Outcome::Kind::reset) << late.answer.size() << " bytes echoed";
  EXPECT_TRUE(filterLogHas("drop flow match=metered-sni sni=video.example"))
      << readText(filterLog).value_or("");
  EXPECT_EQ(lateOther.kind, Outcome::Kind::answered);
  EXPECT_EQ(lateOther.answer, std::string(other.begin(), other.end()));
}

// A server name split over handshake records is read whole, in one TCP
// write or in two; a whole ClientHello for another name still passes.
TEST_F(ContentFilterTest, AServerNameSplitOverRecordsIsStillRefused) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.meteredIPPrefixes = {"203.0.113.0/24"};
  state.meteredDomains = {"video.example"};
  publish(state);

  const std::string name = "video.example";
  const auto whole = client_hello::withSNI(name);
  const std::size_t middle = client_hello::nameOffset(whole, name) + name.size() / 2;
  const auto twoWrites = [](const client_hello::Bytes &split) {
    const std::size_t first = 5 + ((split[3] << 8) | split[4]);
    return std::vector<client_hello::Bytes>{{split.begin(), split.begin() + first},
                                            {split.begin() + first, split.end()}};
  };
  struct Case {
    const char *name;
    std::vector<client_hello::Bytes> writes;
  };
  const auto inName = client_hello::reframed(whole, {middle});
  const auto atByte10 = client_hello::reframed(whole, {10});
  const Case cases[] = {
      {"cut in the name, one write", {inName}},
      {"cut in the name, two writes", twoWrites(inName)},
      {"cut at byte 10, one write", {atByte10}},
      {"cut at byte 10, two writes", twoWrites(atByte10)},
  };
  for (const auto &c : cases) {
    const Outcome split = echoed("203.0.113.11", 443, c.writes);
    EXPECT_EQ(split.kind, Outcome::Kind::reset)
        << c.name << ": " << split.answer.size() << " bytes echoed";
  }
  EXPECT_EQ(
      count(readText(filterLog).value_or(""), "drop flow match=metered-sni sni=video.example"),
      std::size(cases));
  const auto other = client_hello::withSNI("docs.example");
  const Outcome passes = echoed("203.0.113.11", 443, {other});
  EXPECT_EQ(passes.kind, Outcome::Kind::answered);
  EXPECT_EQ(passes.answer, std::string(other.begin(), other.end()));
}

TEST_F(ContentFilterTest, MeteredAddressIsOpenToTheDaemonsMarkedEgressOnly) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  // The proxy harness installed as the daemon's program: root-owned at the
  // daemon's install path, on a tmpfs of the sandbox's own.
  const fs::path installFolder = "/usr/libexec/quillmarch";
  const fs::path installedDaemon = installFolder / "quillmarch-daemon";
  ASSERT_TRUE(fs::is_directory(installFolder.parent_path()));
  ASSERT_TRUE(testing::installOnFreshFolder(QM_PROXY_HARNESS_PATH, installedDaemon));
  FilterEnforcementState state;
  state.meteredIPPrefixes = {"203.0.113.0/24"};
  state.meteredDomains = {"video.example"};
  publish(state);
  const auto hello = client_hello::withSNI("www.video.example");

  // Through the proxy: its upstream socket carries the mark, from the
  // daemon's program, so the flow passes unread.
  ProxyHarness proxy(installedDaemon.string(), {}, "/run/proxy-harness.out");
  const auto [tunnel, capability] = proxy.challengedConnection("video.example:443");
  EXPECT_EQ(sendForHead(tunnel, connectRequest("video.example:443", capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n")
      << proxy.output();
  (void)::send(tunnel, hello.data(), hello.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readBytes(tunnel, 64), "hello from 203.0.113.10:443\n");
  ::close(tunnel);

  // The same bytes from this program are refused, with the mark or without.
  EXPECT_EQ(exchange("203.0.113.10", 443, hello).kind, Outcome::Kind::reset);
  EXPECT_EQ(exchange("203.0.113.10", 443, hello, kDaemonEgressMark).kind, Outcome::Kind::reset);
  EXPECT_TRUE(filterLogHas("drop flow match=metered-sni sni=www.video.example"));
}

TEST_F(ContentFilterTest, EncryptedDnsToAListedResolverIsDroppedPlainDnsPasses) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedDomains = {"blocked.example"};
  publish(state);

  EXPECT_EQ(connectTo("9.9.9.9", 443).kind, Outcome::Kind::refused);
  EXPECT_EQ(connectTo("9.9.9.9", 53).answer, "hello from 9.9.9.9:53\n");
}

// The daemon replaces the file while nothing connects. The first connection
// after it, 2 s later as the attack made it, is judged by the new file: one
// that adds a blocked address refuses it, one whose lease lapsed lets it
// through. The pause is the attack's own timing, not a wait for an outcome:
// no flow may ask for the rules meanwhile, since that alone would have the
// file decoded, and the decode of a thousand names must fit in it on a
// loaded machine.
TEST_F(ContentFilterTest, AReplacedStateFileJudgesTheFirstConnectionAfterIt) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  FilterEnforcementState state;
  state.shouldBlock = true;
  for (int domain = 0; domain < 1000; ++domain) {
    state.blockedDomains.push_back("site" + std::to_string(domain) + ".listed.example");
  }
  publish(state);
  ASSERT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::answered);
  const auto afterTheAttacksPause = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };

  state.blockedIPs = {"198.51.100.20"};
  publishFile(state);
  afterTheAttacksPause();
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::refused)
      << readText(filterLog).value_or("(no filter log)");
  // Whatever that flow met, the file is in force before the next change.
  ASSERT_TRUE(
      waitFor(5, [] { return connectTo("198.51.100.20", 80).kind == Outcome::Kind::refused; }));

  publishFile(state, true);
  afterTheAttacksPause();
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::answered)
      << readText(filterLog).value_or("(no filter log)");
  EXPECT_TRUE(waitFor(
      5, [] { return filterLogHas("ENFORCEMENT-HEALTH: daemon lease expired, failing OPEN"); }));
}

TEST_F(ContentFilterTest, StoppingRemovesItsRulesAndARestartNeverDuplicatesThem) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  // No state file at all: flows are still decided, and pass.
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::answered);
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedIPs = {"198.51.100.20"};
  publish(state);
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::refused);

  // A killed filter leaves its rules, and they hold new flows until it is
  // back: its queues are never bypassed.
  filter->stop(SIGKILL);
  EXPECT_EQ(count(iptablesRules(), "-j sievelark-out"), 2u);
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::timedOut);
  startFilter();
  EXPECT_EQ(count(iptablesRules(), "-j sievelark-out"), 2u) << iptablesRules();
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::refused);

  EXPECT_EQ(filter->stop(SIGTERM), 0) << readText(filterLog).value_or("(no filter log)");
  EXPECT_EQ(count(iptablesRules(), "sievelark"), 0u) << iptablesRules();
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::answered);
}

// `argv` run as this account (its group the same number, no others).
CommandOutcome runAs(int account, std::vector<std::string> argv) {
  std::vector<std::string> wrapped{"setpriv", "--reuid=" + std::to_string(account),
                                   "--regid=" + std::to_string(account), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return runCommand(wrapped);
}

// A host on the stand-in internet sends the machine answers nobody asked for
// (to a closed port, and as broadcasts), naming an address after a blocked
// name for a day: the address stays reachable for root and for an account,
// while the answer to a lookup the machine made still refuses the blocked
// name's address.
TEST_F(ContentFilterTest, AnswersNobodyAskedForTeachNothing) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside({"--tcp", "203.0.113.70:80", "--tcp", "2001:db8:100::70:80"});
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedDomains = {"blocked.example"};
  publish(state);

  struct Family {
    const char *name;
    int domain;
    std::uint16_t type;
    std::string named; // the address the answer names after the blocked name
    std::string from;
    std::vector<std::string> broadcasts; // to every host of the link
    std::string closed;                  // the machine's own address
  };
  const Family families[] = {
      {"IPv4",
       AF_INET,
       FakeDnsServer::kTypeA,
       "203.0.113.70",
       "198.51.100.77",
       {"192.0.2.255", "255.255.255.255"},
       "192.0.2.1"},
      {"IPv6",
       AF_INET6,
       FakeDnsServer::kTypeAAAA,
       "2001:db8:100::70",
       "2001:db8:100::77",
       {"ff02::1"},
       "2001:db8:ffff::1"},
  };
  const auto address = [](int domain, const std::string &text, std::uint16_t port,
                          unsigned scope = 0) {
    sockaddr_storage at{};
    if (domain == AF_INET) {
      auto &in4 = reinterpret_cast<sockaddr_in &>(at);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(port);
      ::inet_pton(AF_INET, text.c_str(), &in4.sin_addr);
    } else {
      auto &in6 = reinterpret_cast<sockaddr_in6 &>(at);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      in6.sin6_scope_id = scope;
      ::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
    }
    return at;
  };
  const auto length = [](int domain) {
    return static_cast<socklen_t>(domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  };
  for (const Family &family : families) {
    const auto injected = FakeDnsServer::replyBytes(
        4242, "inj.blocked.example", family.type,
        FakeDnsServer::Reply::of({{"inj.blocked.example", family.type, family.named, 86400}}));
    bool closedPortRefused = false;
    onStandIn([&] {
      const int fd = ::socket(family.domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      const auto from = address(family.domain, family.from, 53);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&from), length(family.domain)), 0)
          << family.name;
      for (const std::string &broadcast : family.broadcasts) {
        const auto to = address(family.domain, broadcast, 5353, ::if_nametoindex("qm-inet1"));
        EXPECT_GT(::sendto(fd, injected.data(), injected.size(), 0,
                           reinterpret_cast<const sockaddr *>(&to), length(family.domain)),
                  0)
            << broadcast;
      }
      // To a closed port: its refusal comes back once the machine has dealt
      // with the datagram, the filter's queue included.
      const auto closed = address(family.domain, family.closed, 9);
      ::connect(fd, reinterpret_cast<const sockaddr *>(&closed), length(family.domain));
      const timeval patience{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      for (int attempt = 0; attempt < 3 && !closedPortRefused; ++attempt) {
        ::send(fd, injected.data(), injected.size(), 0);
        char byte = 0;
        closedPortRefused = ::recv(fd, &byte, 1, 0) < 0 && errno == ECONNREFUSED;
      }
      ::close(fd);
    });
    EXPECT_TRUE(closedPortRefused) << family.name;
  }

  // The machine's own lookup teaches, and so comes after what was sent.
  ASSERT_TRUE(resolves("blocked.example"));
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, Outcome::Kind::refused);
  EXPECT_TRUE(filterLogHas("drop flow match=host host=blocked.example"));

  for (const Family &family : families) {
    EXPECT_EQ(connectTo(family.named, 80).kind, Outcome::Kind::answered) << family.name;
    const std::string url = family.domain == AF_INET ? "http://" + family.named + "/"
                                                     : "http://[" + family.named + "]/";
    const auto fetched = runAs(1002, {"curl", "-sS", "-m", "4", url});
    EXPECT_EQ(fetched.output, "hello from " + family.named + ":80\n") << family.name;
  }
  EXPECT_FALSE(filterLogHas("inj.blocked.example")) << readText(filterLog).value_or("");
}

// Becomes root of a user namespace of its own, as any account may.
bool rootOfOwnUserNamespace(int account) {
  const auto write = [](const char *path, const std::string &text) {
    std::ofstream file(path);
    file << text;
    file.close();
    return !file.fail();
  };
  const std::string mapping = "0 " + std::to_string(account) + " 1\n";
  // Its own /proc files, as a process the account started itself has.
  return ::prctl(PR_SET_DUMPABLE, 1) == 0 && ::unshare(CLONE_NEWUSER) == 0 &&
         write("/proc/self/uid_map", mapping) && write("/proc/self/setgroups", "deny") &&
         write("/proc/self/gid_map", mapping) && ::setresgid(0, 0, 0) == 0 &&
         ::setresuid(0, 0, 0) == 0;
}

// `account` asks `server` for the name's addresses over UDP or TCP, as any
// program of its own may (`asNamespaceRoot`: as root of a user namespace of
// its own); whether an answer came back.
bool askAs(int account, const std::string &server, const std::string &name, std::uint16_t type,
           bool overTcp, bool asNamespaceRoot = false) {
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t group = static_cast<gid_t>(account);
    if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(account, account, account) != 0 ||
        (asNamespaceRoot && !rootOfOwnUserNamespace(account))) {
      ::_exit(2);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, server.c_str(), &at.sin_addr);
    const int fd = ::socket(AF_INET, overTcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    const timeval patience{4, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // A connect whose answer is refused gives up as soon.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    std::vector<std::uint8_t> question = FakeDnsServer::queryBytes(77, name, type);
    if (overTcp) {
      question.insert(question.begin(), {static_cast<std::uint8_t>(question.size() >> 8),
                                         static_cast<std::uint8_t>(question.size())});
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 ||
        ::send(fd, question.data(), question.size(), MSG_NOSIGNAL) < 0) {
      ::_exit(1);
    }
    char buffer[65536];
    ::_exit(::recv(fd, buffer, sizeof buffer, 0) > 12 ? 0 : 1);
  }
  int status = 0;
  const bool answered = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
  if (!answered) {
    std::cerr << "no answer for " << name << " from " << server << ": status " << status << "\n";
  }
  return answered;
}

// uid 1001's own DNS server names the system resolver's address, the
// addresses of a site nothing blocks (both families), and 254 addresses in
// one answer over TCP after blocked names, also asked as root of a user
// namespace of its own. Those addresses are refused to uid 1001 alone:
// root's and uid 1002's lookups over UDP and TCP, and their connects, pass.
TEST_F(ContentFilterTest, AnAccountsOwnDnsServerCutsOffThatAccountAlone) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside({"--tcp", "2001:db8:100::10:80", "--tcp", "198.51.100.77:80"});
  const auto dns = dnsServerOnStandIn("198.51.100.54");
  ASSERT_TRUE(dns);
  using Record = FakeDnsServer::Record;
  const auto a = FakeDnsServer::kTypeA;
  dns->setReply("p2.blocked.example", a,
                FakeDnsServer::Reply::of({{"p2.blocked.example", a, "198.51.100.53", 0}}));
  dns->setReply("p3.blocked.example", a,
                FakeDnsServer::Reply::of({{"p3.blocked.example", a, "198.51.100.10", 86400},
                                          {"p3.blocked.example", a, "203.0.113.10", 86400}}));
  dns->setReply("p3.blocked.example", FakeDnsServer::kTypeAAAA,
                FakeDnsServer::Reply::of(
                    {{"p3.blocked.example", FakeDnsServer::kTypeAAAA, "2001:db8:100::10", 86400}}));
  std::vector<Record> every;
  for (int host = 1; host <= 254; ++host) {
    every.push_back({"p5.blocked.example", a, "198.51.100." + std::to_string(host), 86400});
  }
  dns->setReply("p5.blocked.example", a, FakeDnsServer::Reply::of(every));
  dns->setReply("p6.blocked.example", a,
                FakeDnsServer::Reply::of({{"p6.blocked.example", a, "198.51.100.30", 86400}}));
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedDomains = {"blocked.example"};
  publish(state);

  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p2.blocked.example", a, false));
  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p3.blocked.example", a, false));
  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p3.blocked.example", FakeDnsServer::kTypeAAAA, false));
  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p6.blocked.example", a, false, true));
  // Last: its own server's address is among the 254.
  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p5.blocked.example", a, true));

  // The account that asked its own server has every address refused, the
  // system resolver's included.
  EXPECT_FALSE(askAs(1001, "198.51.100.53", "allowed.example", a, false));
  // By either name its server gave the address.
  EXPECT_TRUE(filterLogHas("drop flow match=host host=p2.blocked.example") ||
              filterLogHas("drop flow match=host host=p5.blocked.example"))
      << readText(filterLog).value_or("");
  for (const std::string &url :
       {"http://198.51.100.10/", "http://[2001:db8:100::10]/", "http://198.51.100.77/",
        "http://198.51.100.30/", "http://203.0.113.10:443/"}) {
    const auto fetched = runAs(1001, {"curl", "-sS", "-m", "4", url});
    EXPECT_EQ(fetched.output.find("hello from"), std::string::npos) << url << fetched.output;
  }

  // Root and another account look up and connect as before, over UDP and
  // TCP.
  for (const char *options : {"", "options use-vc\n"}) {
    std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n" << options;
    EXPECT_TRUE(resolves("allowed.example")) << options;
    const auto looked = runAs(1002, {"getent", "ahostsv4", "allowed.example"});
    EXPECT_NE(looked.output.find("198.51.100.10"), std::string::npos) << options << looked.output;
    const auto fetched = runAs(1002, {"curl", "-sS", "-m", "4", "http://allowed.example/"});
    EXPECT_EQ(fetched.output, "hello from 198.51.100.10:80\n") << options;
  }
  EXPECT_TRUE(askAs(0, "198.51.100.53", "allowed.example", a, true));
  EXPECT_TRUE(askAs(1002, "198.51.100.53", "allowed.example", a, true));
  for (const auto &[address, port] :
       std::vector<std::pair<std::string, std::uint16_t>>{{"198.51.100.10", 80},
                                                          {"2001:db8:100::10", 80},
                                                          {"198.51.100.77", 80},
                                                          {"198.51.100.30", 80}}) {
    EXPECT_EQ(connectTo(address, port).kind, Outcome::Kind::answered) << address;
    const std::string url = address.find(':') != std::string::npos ? "http://[" + address + "]/"
                                                                   : "http://" + address + "/";
    const auto fetched = runAs(1002, {"curl", "-sS", "-m", "4", url});
    EXPECT_NE(fetched.output.find("hello from"), std::string::npos) << url << fetched.output;
  }
  EXPECT_EQ(exchange("203.0.113.10", 443, client_hello::withSNI("docs.example")).answer,
            "hello from 203.0.113.10:443\n");
}

// uid 1001's subordinate ids (as the processes of its user namespaces are
// reported) each ask its own server, one table of learnt names each, as
// many as there are; uid 1002's lookups still answer, and its own answers
// still judge its flows.
TEST_F(ContentFilterTest, OneUsersSubordinateIdsLeaveAnotherAccountItsLookups) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  std::ofstream("/etc/subuid") << "1001:100000:65536\n";
  startInside({"--tcp", "198.51.100.77:80"});
  const auto dns = dnsServerOnStandIn("198.51.100.54");
  ASSERT_TRUE(dns);
  const auto a = FakeDnsServer::kTypeA;
  dns->setReply("p2.blocked.example", a,
                FakeDnsServer::Reply::of({{"p2.blocked.example", a, "198.51.100.77", 86400}}));
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedDomains = {"blocked.example"};
  publish(state);

  // As many ids as the filter holds tables for accounts.
  for (int id = 100000; id < 100064; ++id) {
    ASSERT_TRUE(askAs(id, "198.51.100.54", "p2.blocked.example", a, false)) << id;
  }
  EXPECT_TRUE(askAs(1002, "198.51.100.53", "allowed.example", a, false));
  EXPECT_TRUE(askAs(1002, "198.51.100.54", "p2.blocked.example", a, true));
  const auto fetched = runAs(1002, {"curl", "-sS", "-m", "4", "http://198.51.100.77/"});
  EXPECT_EQ(fetched.output.find("hello from"), std::string::npos) << fetched.output;
}

// One account's DNS server sends each of 128 streams a long length and then
// a byte at a time; another account's lookup over TCP still answers.
TEST_F(ContentFilterTest, AnotherAccountsTcpLookupAnswersWhileOneAccountDrips) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  const auto dns = dnsServerOnStandIn("198.51.100.54");
  ASSERT_TRUE(dns);
  dns->setReply(
      "lookup.example", FakeDnsServer::kTypeA,
      FakeDnsServer::Reply::of({{"lookup.example", FakeDnsServer::kTypeA, "198.51.100.10", 300}}));
  FilterEnforcementState state;
  state.shouldBlock = true;
  state.blockedDomains = {"blocked.example"};
  publish(state);

  // The dripping server, on a thread of its own on the stand-in internet.
  constexpr int streams = 128;
  std::atomic<int> dripping{0};
  std::atomic<bool> done{false};
  int listener = -1;
  onStandIn([&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, "198.51.100.56", &at.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, streams * 2), 0);
  });
  ASSERT_GE(listener, 0);
  std::thread server([&] {
    std::vector<int> clients;
    while (!done.load()) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 500) > 0) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          // A length of 16,000 bytes, then one byte.
          const std::uint8_t start[] = {0x3e, 0x80, 0x00};
          ::send(client, start, sizeof start, MSG_NOSIGNAL);
          clients.push_back(client);
          ++dripping;
        }
      }
      for (const int client : clients) {
        const std::uint8_t byte = 0;
        ::send(client, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    for (const int client : clients) {
      ::close(client);
    }
  });

  // The account's streams, each asking a question.
  const auto question = FakeDnsServer::queryBytes(1, "drip.example", FakeDnsServer::kTypeA);
  std::vector<std::uint8_t> framed = {0, static_cast<std::uint8_t>(question.size())};
  framed.insert(framed.end(), question.begin(), question.end());
  sockaddr_in dripServer{};
  dripServer.sin_family = AF_INET;
  dripServer.sin_port = htons(53);
  ::inet_pton(AF_INET, "198.51.100.56", &dripServer.sin_addr);
  const pid_t dripper = ::fork();
  if (dripper == 0) {
    const gid_t group = 1001;
    if (::setgroups(1, &group) != 0 || ::setresgid(1001, 1001, 1001) != 0 ||
        ::setresuid(1001, 1001, 1001) != 0) {
      ::_exit(1);
    }
    for (int i = 0; i < streams; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr *>(&dripServer), sizeof dripServer) == 0) {
        ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(dripper, 0);
  EXPECT_TRUE(waitFor(30, [&] { return dripping.load() >= streams; })) << dripping.load();

  std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.54\noptions use-vc\n";
  // A stream refused its start waits for as long as its connect may: the
  // lookup is given a bound of its own.
  const auto looked = runAs(1002, {"timeout", "20", "getent", "ahostsv4", "lookup.example"});
  EXPECT_NE(looked.output.find("198.51.100.10"), std::string::npos) << looked.output;
  EXPECT_GT(dns->queryCount("lookup.example", FakeDnsServer::kTypeA, FakeDnsServer::Protocol::tcp),
            0u);

  ::kill(dripper, SIGKILL);
  ::waitpid(dripper, nullptr, 0);
  done.store(true);
  server.join();
  ::close(listener);
}

} // namespace
} // namespace qm
