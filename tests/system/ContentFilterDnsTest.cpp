// The content filter learning names from DNS answers: a blocked name's
// addresses are refused by name, whatever other names, records, transports
// and senders the answers come with; answers nobody asked for teach nothing,
// and encrypted DNS to a listed resolver is refused.

#include "ContentFilterSandbox.h"
#include "base/files/Descriptor.h"
#include "daemon/core/ControlPlaneFloor.h"
#include "support/FakeDnsServer.h"
#include "support/SocketAddress.h"
#include "support/StandInNetwork.h"

#include <cerrno>
#include <fstream>
#include <net/if.h>
#include <sys/socket.h>

namespace qm {
namespace {

using namespace fakes;
using namespace testing;

TEST_F(ContentFilterTest, NamesLearntFromDnsAnswersAreBlockedByNameAndCannotBeRelabelled) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  publish({.shouldBlock = true,
           .blockedDomains = {"named.example", "cdn.blocked.example", "quick.blocked.example"}});

  ASSERT_TRUE(resolves("named.example"));
  EXPECT_EQ(connectTo("198.51.100.30", 80).kind, FlowOutcome::Kind::refused);
  EXPECT_TRUE(filterLogHas("drop flow match=host host=named.example"));
  EXPECT_EQ(connectTo("198.51.100.10", 80).kind, FlowOutcome::Kind::answered);

  // The blocked name is the CNAME target of the name asked for; another name
  // answered later for the same address does not let the address pass.
  ASSERT_TRUE(resolves("www.innocent.example"));
  ASSERT_TRUE(resolves("shared.example"));
  EXPECT_EQ(connectTo("198.51.100.40", 80).kind, FlowOutcome::Kind::refused);
  EXPECT_TRUE(filterLogHas("drop flow match=host host=cdn.blocked.example"));
  // Nor do answers with a TTL of 0, for the blocked name or the other.
  ASSERT_TRUE(resolves("quick.blocked.example"));
  ASSERT_TRUE(resolves("other.example"));
  EXPECT_EQ(connectTo("198.51.100.50", 80).kind, FlowOutcome::Kind::refused);
  EXPECT_EQ(connectTo("198.51.100.50", 80).kind, FlowOutcome::Kind::refused);
  EXPECT_TRUE(filterLogHas("drop flow match=host host=quick.blocked.example"));
}

// Whoever runs the DNS server chooses the names an address is known by.
// Names under a floor host answered with a blocked address, or other names
// answered for the address a blocked name was, let no flow through on either
// family, by literal address or with the name pinned to the address; a floor
// host's own address, which the daemon resolved, passes although it is also
// blocked.
TEST_F(ContentFilterTest, NamesAUsersDnsServerAnswersLiftNoBlock) {
  if (!insideSandbox()) {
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
    const auto looked = runCommand(asAccount(ordinaryUser, {"getent", "ahosts", name}));
    EXPECT_TRUE(looked.output.find(v4) != std::string::npos &&
                looked.output.find(v6) != std::string::npos)
        << name << ": " << looked.output;
  };

  const auto floor = ControlPlaneFloor::inputs(
      std::nullopt, ControlPlaneFloor::beaconEndpoints(DaemonMode::prod), DaemonMode::prod);
  const std::string timeHost = "0.debian.pool.ntp.org";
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
        EXPECT_TRUE(fetchRefused(curl(arguments))) << why << ", " << family.name;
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
  if (!insideSandbox()) {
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
  publish({.shouldBlock = true,
           .blockedDomains = {"blocked.example"},
           .blockedIPs = {"198.51.100.20"}});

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
      EXPECT_TRUE(fetchRefused(fetch(route.blockedName))) << route.name << over;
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
  EXPECT_TRUE(fetchRefused(curl({"http://[64:ff9b::c633:6414]/"})));
  EXPECT_TRUE(filterLogHas("drop flow match=ip ip=64:ff9b::c633:6414"));
  EXPECT_EQ(curl({"http://[64:ff9b::c633:640a]/"}).output, pageOf("64:ff9b::c633:640a"));
}

// A host on the stand-in internet sends the machine answers nobody asked for
// (to a closed port, and as broadcasts), naming an address after a blocked
// name for a day: the address stays reachable for root and for an account,
// while the answer to a lookup the machine made still refuses the blocked
// name's address.
TEST_F(ContentFilterTest, AnswersNobodyAskedForTeachNothing) {
  if (!insideSandbox()) {
    return;
  }
  startInside({"--tcp", "203.0.113.70:80", "--tcp", "2001:db8:100::70:80"});
  publish({.shouldBlock = true, .blockedDomains = {"blocked.example"}});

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
  for (const Family &family : families) {
    const auto injected = FakeDnsServer::replyBytes(
        4242, "inj.blocked.example", family.type,
        FakeDnsServer::Reply::of({{"inj.blocked.example", family.type, family.named, 86400}}));
    bool closedPortRefused = false;
    onStandIn([&] {
      const files::Descriptor fd(::socket(family.domain, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int on = 1;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      const auto from = SocketAddress::of(family.from, 53);
      ASSERT_EQ(::bind(fd.get(), from.get(), from.length), 0) << family.name;
      for (const std::string &broadcast : family.broadcasts) {
        const auto to = SocketAddress::of(broadcast, 5353, ::if_nametoindex("qm-inet1"));
        EXPECT_GT(::sendto(fd.get(), injected.data(), injected.size(), 0, to.get(), to.length), 0)
            << broadcast;
      }
      // To a closed port: its refusal comes back once the machine has dealt
      // with the datagram, the filter's queue included.
      const auto closed = SocketAddress::of(family.closed, 9);
      ::connect(fd.get(), closed.get(), closed.length);
      const timeval patience{5, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      for (int attempt = 0; attempt < 3 && !closedPortRefused; ++attempt) {
        ::send(fd.get(), injected.data(), injected.size(), 0);
        char byte = 0;
        closedPortRefused = ::recv(fd.get(), &byte, 1, 0) < 0 && errno == ECONNREFUSED;
      }
    });
    EXPECT_TRUE(closedPortRefused) << family.name;
  }

  // The machine's own lookup teaches, and so comes after what was sent.
  ASSERT_TRUE(resolves("blocked.example"));
  EXPECT_EQ(connectTo("198.51.100.20", 80).kind, FlowOutcome::Kind::refused);
  EXPECT_TRUE(filterLogHas("drop flow match=host host=blocked.example"));

  for (const Family &family : families) {
    EXPECT_EQ(connectTo(family.named, 80).kind, FlowOutcome::Kind::answered) << family.name;
    const std::string url = family.domain == AF_INET ? "http://" + family.named + "/"
                                                     : "http://[" + family.named + "]/";
    const auto fetched = curlAs(1002, {url});
    EXPECT_EQ(fetched.output, "hello from " + family.named + ":80\n") << family.name;
  }
  EXPECT_FALSE(filterLogHas("inj.blocked.example")) << readText(filterLog).value_or("");
}

TEST_F(ContentFilterTest, EncryptedDnsToAListedResolverIsDroppedPlainDnsPasses) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  publish({.shouldBlock = true, .blockedDomains = {"blocked.example"}});

  EXPECT_EQ(connectTo("9.9.9.9", 443).kind, FlowOutcome::Kind::refused);
  EXPECT_EQ(connectTo("9.9.9.9", 53).answer, "hello from 9.9.9.9:53\n");
}

} // namespace
} // namespace qm
