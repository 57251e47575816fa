#include "platform/linux/NfqueueFlowSource.h"

#include "base/dispatch/Semaphore.h"
#include "base/files/Descriptor.h"
#include "base/net/PacketBytes.h"
#include "platform/fakes/FakeClocks.h"
#include "support/FakeDnsServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {
namespace {

using namespace net::testing;
using Verdict = NfqueueFlowSource::PacketVerdict;
using Hook = NfqueueFlowSource::Hook;

// Answers as told and records what it was asked.
struct ScriptedHandler : FlowHandler {
  NewFlowVerdict onNew = NewFlowVerdict::allow();
  DataVerdict onData = DataVerdict::needMore(8192);
  std::vector<FlowInfo> flows;
  std::vector<std::vector<std::uint8_t>> data;
  int completes = 0;

  NewFlowVerdict handleNewFlow(const FlowInfo &flow) override {
    flows.push_back(flow);
    return onNew;
  }
  DataVerdict handleOutboundData(const FlowInfo &, std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes) override {
    EXPECT_EQ(offset, 0u);
    data.emplace_back(bytes.begin(), bytes.end());
    return onData;
  }
  DataVerdict handleOutboundDataComplete(const FlowInfo &) override {
    ++completes;
    return DataVerdict::allow();
  }
};

class NfqueueFlowSourceTest : public ::testing::Test {
protected:
  void SetUp() override {
    clocks_ = std::make_shared<FakeClocks>();
    NfqueueFlowSource::Env env;
    env.clocks = clocks_;
    env.runIptables = [](const IptablesRules::Command &) { return 0; };
    env.socketOwner = [](const SocketOwnerLookup::Endpoints &e) {
      return e.localPort == 40000 ? std::optional<int>(77) : std::nullopt;
    };
    env.isConfiguredDnsServer = [](std::string_view) { return false; };
    source_ = std::make_unique<NfqueueFlowSource>(env);
    source_->deliverTo(handler_);
  }

  std::vector<Verdict> out(std::uint32_t id, std::uint32_t mark, const Bytes &packet) {
    return source_->handlePacket(id, Hook::localOut, mark, packet);
  }
  // Sent by root, whose questions' answers judge every account's flows.
  std::vector<Verdict> outAsRoot(std::uint32_t id, std::uint32_t mark, const Bytes &packet) {
    return source_->handlePacket(id, Hook::localOut, mark, packet, {0u});
  }

  // Root's question leaving on an allowed flow to the resolver, from `port`.
  void ask(std::uint16_t id, const std::string &name, std::uint16_t type, std::uint16_t port,
           const std::string &server = "198.51.100.53") {
    outAsRoot(900, settings_.allowMark,
              ipv4(17, "192.0.2.1", server,
                   udp(port, 53, fakes::FakeDnsServer::queryBytes(id, name, type))));
  }

  Bytes syn(std::uint16_t port = 443) {
    return ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40000, port, 1000, true));
  }
  Bytes data(std::uint32_t offset, Bytes payload) {
    return ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40000, 443, 1001 + offset, false, payload));
  }

  const IptablesRules::Settings settings_{};
  std::shared_ptr<FakeClocks> clocks_;
  ScriptedHandler handler_;
  std::unique_ptr<NfqueueFlowSource> source_;
};

TEST_F(NfqueueFlowSourceTest, NewFlowVerdictsBecomeConnectionMarks) {
  const std::uint32_t other = 0x1;
  struct Case {
    NewFlowVerdict verdict;
    std::uint32_t mark;
  };
  const Case cases[] = {{NewFlowVerdict::allow(), settings_.allowMark},
                        {NewFlowVerdict::drop(), settings_.dropMark},
                        {NewFlowVerdict::filterData(4096), settings_.peekMark}};
  std::uint32_t id = 1;
  for (const auto &c : cases) {
    handler_.onNew = c.verdict;
    EXPECT_EQ(out(id, other, syn()), (std::vector<Verdict>{{id, true, other | c.mark}}));
    ++id;
  }
  const FlowInfo &flow = handler_.flows.back();
  EXPECT_EQ(flow.endpointHost, "198.51.100.20");
  EXPECT_EQ(flow.endpointPort, "443");
  EXPECT_EQ(flow.socketProtocol, 6);
  EXPECT_EQ(flow.remoteHostname, std::nullopt);
  EXPECT_EQ(flow.sourceProcess(), 77);
  EXPECT_EQ(flow.socketMark, other);
  // A flow's verdict bits never pass for part of its socket's mark.
  out(id, other | settings_.dropMark, syn());
  EXPECT_EQ(handler_.flows.back().socketMark, other);
}

TEST_F(NfqueueFlowSourceTest, FlowsCarryTheNameTheirAddressWasLearntUnder) {
  const auto reply = fakes::FakeDnsServer::replyBytes(
      1, "blocked.example", fakes::FakeDnsServer::kTypeA,
      fakes::FakeDnsServer::Reply::of({{"blocked.example", 1, "198.51.100.20", 300}}));
  const Bytes answer = ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5000, reply));
  ask(1, "blocked.example", fakes::FakeDnsServer::kTypeA, 5000);
  EXPECT_EQ(source_->handlePacket(1, Hook::localIn, 0, answer),
            (std::vector<Verdict>{{1, true, std::nullopt}}));
  out(2, 0, syn());
  EXPECT_EQ(handler_.flows.back().remoteHostname, "blocked.example");

  // Another name answered with the same address does not relabel it: the
  // flow carries both, the latest first.
  const auto shared = fakes::FakeDnsServer::replyBytes(
      2, "shared.example", fakes::FakeDnsServer::kTypeA,
      fakes::FakeDnsServer::Reply::of({{"shared.example", 1, "198.51.100.20", 0}}));
  ask(2, "shared.example", fakes::FakeDnsServer::kTypeA, 5001);
  source_->handlePacket(3, Hook::localIn, 0,
                        ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5001, shared)));
  out(4, 0, syn());
  EXPECT_EQ(handler_.flows.back().remoteHostname, "shared.example");
  EXPECT_EQ(handler_.flows.back().otherHostnames, std::vector<std::string>{"blocked.example"});
}

// Whoever can send this machine a packet cannot teach it: only the answer
// to a question that left on the same flow does.
TEST_F(NfqueueFlowSourceTest, AnswersNobodyAskedForTeachNothing) {
  using fakes::FakeDnsServer;
  const auto reply = [](std::uint16_t id, const std::string &address = "198.51.100.20") {
    return FakeDnsServer::replyBytes(
        id, "inj.blocked.example", FakeDnsServer::kTypeA,
        FakeDnsServer::Reply::of({{"inj.blocked.example", 1, address, 86400}}));
  };
  const auto learnt = [&](const Bytes &answer) {
    EXPECT_EQ(source_->handlePacket(1, Hook::localIn, 0, answer),
              (std::vector<Verdict>{{1, true, std::nullopt}}));
    out(2, 0, syn());
    return handler_.flows.back().remoteHostname.has_value();
  };
  EXPECT_FALSE(learnt(ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5000, reply(1)))));
  ask(1, "inj.blocked.example", FakeDnsServer::kTypeA, 5000);
  EXPECT_FALSE(learnt(ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5000, reply(2)))));
  EXPECT_FALSE(learnt(ipv4(17, "198.51.100.99", "192.0.2.1", udp(53, 5000, reply(1)))));
  // A stream from port 53 that this machine was not seen to open is not read.
  Bytes stream = {0, static_cast<std::uint8_t>(reply(1).size())};
  const auto body = reply(1);
  stream.insert(stream.end(), body.begin(), body.end());
  source_->handlePacket(1, Hook::localIn, 0,
                        ipv4(6, "198.51.100.53", "192.0.2.1", tcpWithFlags(53, 5000, 10, 0x12)));
  EXPECT_FALSE(
      learnt(ipv4(6, "198.51.100.53", "192.0.2.1", tcpWithFlags(53, 5000, 11, 0x18, stream))));
  // The asked one does, once.
  EXPECT_TRUE(learnt(ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5000, reply(1)))));

  // A question over loopback is noted, its flow not judged.
  const std::size_t judged = handler_.flows.size();
  EXPECT_EQ(source_->handlePacket(3, Hook::localOut, 0,
                                  ipv4(17, "127.0.0.1", "127.0.0.53",
                                       udp(5002, 53,
                                           FakeDnsServer::queryBytes(5, "inj.blocked.example",
                                                                     FakeDnsServer::kTypeA))),
                                  {0u, true}),
            (std::vector<Verdict>{{3, true, std::nullopt}}));
  EXPECT_EQ(handler_.flows.size(), judged);
  source_->handlePacket(
      4, Hook::localIn, 0,
      ipv4(17, "127.0.0.53", "127.0.0.1", udp(53, 5002, reply(5, "198.51.100.21"))));
  out(5, 0, ipv4(6, "192.0.2.1", "198.51.100.21", tcp(40000, 443, 1000, true)));
  EXPECT_EQ(handler_.flows.back().remoteHostname, "inj.blocked.example");
}

// An answer over TCP teaches as one over UDP, on both families, however the
// server cuts the stream; the name is learnt before the segment that
// completes it passes.
TEST_F(NfqueueFlowSourceTest, AnswersOverTcpTeachAsOverUdp) {
  using fakes::FakeDnsServer;
  struct Family {
    const char *name;
    Bytes (*packet)(int, const std::string &, const std::string &, const Bytes &);
    std::string server;
    std::string client;
    std::string answered;
  };
  const Family families[] = {
      {"IPv4", ipv4, "198.51.100.54", "192.0.2.1", "198.51.100.31"},
      {"IPv6", ipv6, "2001:db8:100::54", "2001:db8:ffff::1", "2001:db8:100::31"},
  };
  std::uint16_t port = 41000;
  std::uint32_t id = 1;
  for (const Family &family : families) {
    const bool v6 = family.answered.find(':') != std::string::npos;
    const auto type = v6 ? FakeDnsServer::kTypeAAAA : FakeDnsServer::kTypeA;
    const auto reply = FakeDnsServer::replyBytes(
        9, "a3.blocked.example", type,
        FakeDnsServer::Reply::of({{"a3.blocked.example", type, family.answered, 300}}));
    Bytes stream = {static_cast<std::uint8_t>(reply.size() >> 8),
                    static_cast<std::uint8_t>(reply.size())};
    stream.insert(stream.end(), reply.begin(), reply.end());
    const auto segment = [&](std::uint32_t sequence, std::uint8_t flags, Bytes payload = {}) {
      return source_->handlePacket(id, Hook::localIn, 0,
                                   family.packet(6, family.server, family.client,
                                                 tcpWithFlags(53, port, sequence, flags, payload)));
    };
    const auto nameOf = [&](const std::string &address) {
      out(id, 0, family.packet(6, family.client, address, tcp(40000, 443, 1000, true)));
      return handler_.flows.back().remoteHostname;
    };
    // The client's SYN and question, then the server's SYN, then the stream
    // cut inside its length and message, the last part first.
    const auto query = FakeDnsServer::queryBytes(9, "a3.blocked.example", type);
    Bytes asked = {static_cast<std::uint8_t>(query.size() >> 8),
                   static_cast<std::uint8_t>(query.size())};
    asked.insert(asked.end(), query.begin(), query.end());
    outAsRoot(id, 0,
              family.packet(6, family.client, family.server, tcpWithFlags(port, 53, 7000, 0x02)));
    outAsRoot(
        id, settings_.allowMark,
        family.packet(6, family.client, family.server, tcpWithFlags(port, 53, 7001, 0x18, asked)));
    EXPECT_EQ(segment(5000, 0x12), (std::vector<Verdict>{{id, true, std::nullopt}}));
    segment(5002, 0x18, Bytes(stream.begin() + 1, stream.begin() + 12));
    segment(5013, 0x19, Bytes(stream.begin() + 12, stream.end()));
    EXPECT_EQ(nameOf(family.answered), std::nullopt) << family.name;
    segment(5001, 0x18, Bytes(stream.begin(), stream.begin() + 1));
    EXPECT_EQ(nameOf(family.answered), "a3.blocked.example") << family.name;
    ++port;
  }
}

// A flow to an address under the NAT64 prefix carries the names of the IPv4
// address it embeds, after its own; a mapped answer names the IPv4 address.
TEST_F(NfqueueFlowSourceTest, FlowsThroughNat64CarryTheEmbeddedAddresssNames) {
  using fakes::FakeDnsServer;
  const auto learn = [&](const std::string &name, std::uint16_t type, const std::string &address) {
    const auto reply = FakeDnsServer::replyBytes(
        1, name, type, FakeDnsServer::Reply::of({{name, type, address, 300}}));
    ask(1, name, type, 5000);
    source_->handlePacket(1, Hook::localIn, 0,
                          ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5000, reply)));
  };
  learn("a14.blocked.example", FakeDnsServer::kTypeAAAA, "::ffff:198.51.100.20");
  learn("nat64.example", FakeDnsServer::kTypeAAAA, "64:ff9b::c633:6414");
  out(2, 0, syn());
  EXPECT_EQ(handler_.flows.back().remoteHostname, "a14.blocked.example");
  out(3, 0, ipv6(6, "2001:db8:ffff::1", "64:ff9b::c633:6414", tcp(40000, 80, 1000, true)));
  EXPECT_EQ(handler_.flows.back().remoteHostname, "nat64.example");
  EXPECT_EQ(handler_.flows.back().otherHostnames, std::vector<std::string>{"a14.blocked.example"});
}

// The handler tells which learnt names are kept: other names answered for
// the address later never push them out.
TEST_F(NfqueueFlowSourceTest, NamesTheHandlerKeepsOutlastOthersForTheAddress) {
  struct KeepingHandler : ScriptedHandler {
    bool keepsLearntName(std::string_view name) override { return name == "blocked.example"; }
  } keeping;
  source_->deliverTo(keeping);
  const auto answer = [&](std::uint16_t id, const std::string &name) {
    ask(id, name, fakes::FakeDnsServer::kTypeA, 5000);
    const auto reply = fakes::FakeDnsServer::replyBytes(
        id, name, fakes::FakeDnsServer::kTypeA,
        fakes::FakeDnsServer::Reply::of({{name, 1, "198.51.100.20", 300}}));
    return ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5000, reply));
  };
  source_->handlePacket(1, Hook::localIn, 0, answer(1, "blocked.example"));
  for (std::uint16_t i = 0; i < 40; ++i) {
    source_->handlePacket(2 + i, Hook::localIn, 0,
                          answer(2 + i, "n" + std::to_string(i) + ".wild.example"));
  }
  out(100, 0, syn());
  const FlowInfo &flow = keeping.flows.back();
  EXPECT_EQ(flow.remoteHostname, "blocked.example");
  EXPECT_EQ(flow.otherHostnames.size(), HostNameLearner::Bounds{}.namesPerAddress);
  EXPECT_TRUE(flow.namesFromDnsAnswers);
}

// An answer names the address for the flows of whoever asked its question:
// the machine's own askers' (root) for every account, an account's for its
// own flows alone, over UDP and TCP. A system service (the machine's
// resolver among them) may ask for others, who are not seen in its
// question: it teaches no account.
TEST_F(NfqueueFlowSourceTest, AnAnswerNamesTheAddressForTheAskersFlows) {
  using fakes::FakeDnsServer;
  constexpr std::uint32_t resolverAccount = 990;
  struct Case {
    const char *name;
    std::optional<std::uint32_t> asker;
    std::vector<std::optional<std::uint32_t>> named;
    std::vector<std::optional<std::uint32_t>> unnamed;
  };
  const Case cases[] = {
      {"root", 0u, {0u, 1001u, 1002u, std::nullopt}, {}},
      {"the resolver service", resolverAccount, {}, {0u, 1001u, resolverAccount, std::nullopt}},
      {"another system service", 991u, {}, {0u, 1001u, 991u, std::nullopt}},
      {"an account", 1001u, {1001u}, {0u, 1002u, resolverAccount, std::nullopt}},
      // Bytes of a stream sent after its socket closed: no account answers
      // for what they teach.
      {"an unknown owner", std::nullopt, {}, {std::nullopt, 0u, 1001u}},
  };
  for (const bool overTcp : {false, true}) {
    for (const Case &c : cases) {
      NfqueueFlowSource::Env env;
      env.clocks = clocks_;
      env.isConfiguredDnsServer = [](std::string_view) { return false; };
      NfqueueFlowSource source(env);
      source.deliverTo(handler_);
      const auto query = FakeDnsServer::queryBytes(3, "p2.blocked.example", FakeDnsServer::kTypeA);
      const auto reply = FakeDnsServer::replyBytes(
          3, "p2.blocked.example", FakeDnsServer::kTypeA,
          FakeDnsServer::Reply::of({{"p2.blocked.example", 1, "198.51.100.53", 300}}));
      const std::string server = "198.51.100.54";
      if (overTcp) {
        const auto framed = [](const Bytes &message) {
          Bytes bytes{static_cast<std::uint8_t>(message.size() >> 8),
                      static_cast<std::uint8_t>(message.size())};
          bytes.insert(bytes.end(), message.begin(), message.end());
          return bytes;
        };
        source.handlePacket(1, Hook::localOut, settings_.allowMark,
                            ipv4(6, "192.0.2.1", server, tcpWithFlags(5000, 53, 100, 0x02)),
                            {c.asker});
        source.handlePacket(2, Hook::localIn, 0,
                            ipv4(6, server, "192.0.2.1", tcpWithFlags(53, 5000, 10, 0x12)));
        source.handlePacket(
            3, Hook::localOut, settings_.allowMark,
            ipv4(6, "192.0.2.1", server, tcpWithFlags(5000, 53, 101, 0x18, framed(query))),
            {c.asker});
        source.handlePacket(
            4, Hook::localIn, 0,
            ipv4(6, server, "192.0.2.1", tcpWithFlags(53, 5000, 11, 0x18, framed(reply))));
      } else {
        source.handlePacket(1, Hook::localOut, settings_.allowMark,
                            ipv4(17, "192.0.2.1", server, udp(5000, 53, query)), {c.asker});
        source.handlePacket(2, Hook::localIn, 0,
                            ipv4(17, server, "192.0.2.1", udp(53, 5000, reply)));
      }
      const auto nameFor = [&](std::optional<std::uint32_t> owner) {
        source.handlePacket(5, Hook::localOut, 0,
                            ipv4(6, "192.0.2.1", "198.51.100.53", tcp(40001, 80, 1000, true)),
                            {owner});
        return handler_.flows.back().remoteHostname;
      };
      const std::string what = std::string(c.name) + (overTcp ? " over TCP" : " over UDP");
      for (const auto owner : c.named) {
        EXPECT_EQ(nameFor(owner), "p2.blocked.example")
            << what << ", flow of " << owner.value_or(-1);
      }
      for (const auto owner : c.unnamed) {
        EXPECT_EQ(nameFor(owner), std::nullopt) << what << ", flow of " << owner.value_or(-1);
      }
    }
  }
}

// Through the machine's resolver service on 127.0.0.53: a program's
// question on loopback, the service's question upstream (another id, its
// letters' case changed), the upstream's answer, the service's answer on
// loopback. Only the service's answer to the program's socket teaches, and
// it teaches the program's account: every account when that is root's (the
// daemon's among them), its own flows alone for any other. A lookup the
// service makes with no question on loopback seen (asked through its
// library interface) teaches no account.
TEST_F(NfqueueFlowSourceTest, TheResolverServicesAnswerTeachesTheAccountWhoseQuestionItAnswers) {
  using fakes::FakeDnsServer;
  constexpr std::uint32_t resolverAccount = 990;
  struct Case {
    const char *name;
    // Who asked the service over loopback; none: no one was seen.
    std::optional<std::uint32_t> asker;
    std::vector<std::uint32_t> named;
    std::vector<std::uint32_t> unnamed;
  };
  const Case cases[] = {
      {"root", 0u, {0u, 1001u, 1002u, resolverAccount}, {}},
      {"an account", 1001u, {1001u}, {0u, 1002u, resolverAccount}},
      {"another account", 1002u, {1002u}, {0u, 1001u, resolverAccount}},
      {"the service's own lookup", std::nullopt, {}, {0u, 1001u, 1002u, resolverAccount}},
  };
  for (const Case &c : cases) {
    NfqueueFlowSource::Env env;
    env.clocks = clocks_;
    env.asksForOthers = [](std::uint32_t account) { return account == resolverAccount; };
    env.isConfiguredDnsServer = [](std::string_view) { return false; };
    NfqueueFlowSource source(env);
    source.deliverTo(handler_);
    const auto a = FakeDnsServer::kTypeA;
    const auto reply = [&](std::uint16_t id, const std::string &name) {
      return FakeDnsServer::replyBytes(id, name, a,
                                       FakeDnsServer::Reply::of({{name, a, "198.51.100.10", 0}}));
    };
    const auto nameFor = [&](std::uint32_t owner) {
      source.handlePacket(9, Hook::localOut, 0,
                          ipv4(6, "192.0.2.1", "198.51.100.10", tcp(40001, 80, 1000, true)),
                          {owner});
      return handler_.flows.back().remoteHostname;
    };
    if (c.asker) {
      source.handlePacket(
          1, Hook::localOut, 0,
          ipv4(17, "127.0.0.1", "127.0.0.53",
               udp(5002, 53, FakeDnsServer::queryBytes(5, "x2.u.blocked.example", a))),
          {*c.asker, true});
    }
    source.handlePacket(
        2, Hook::localOut, settings_.allowMark,
        ipv4(17, "192.0.2.1", "198.51.100.53",
             udp(6000, 53, FakeDnsServer::queryBytes(41, "X2.u.BLOCKED.example", a))),
        {resolverAccount});
    source.handlePacket(
        3, Hook::localIn, 0,
        ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 6000, reply(41, "X2.u.BLOCKED.example"))));
    for (const std::uint32_t owner : {0u, 1001u, 1002u, resolverAccount}) {
      EXPECT_EQ(nameFor(owner), std::nullopt)
          << c.name << ": the service's own question, flow of " << owner;
    }
    source.handlePacket(
        4, Hook::localIn, 0,
        ipv4(17, "127.0.0.53", "127.0.0.1", udp(53, 5002, reply(5, "x2.u.blocked.example"))));
    for (const std::uint32_t owner : c.named) {
      EXPECT_EQ(nameFor(owner), "x2.u.blocked.example") << c.name << ", flow of " << owner;
    }
    for (const std::uint32_t owner : c.unnamed) {
      EXPECT_EQ(nameFor(owner), std::nullopt) << c.name << ", flow of " << owner;
    }
  }
}

// Whoever runs a zone may answer a name of it with the address of a DNS
// server the machine asks: no learnt name judges a flow to that server's
// port 53, whoever learnt it, nor root's or a system service's flow to any
// port 53, so no account's lookups stop. Other ports, and persons' flows to
// other servers, are judged as before.
TEST_F(NfqueueFlowSourceTest, NoLearntNameJudgesTheMachinesDnsServersOnPort53) {
  using fakes::FakeDnsServer;
  NfqueueFlowSource::Env env;
  env.clocks = clocks_;
  env.isConfiguredDnsServer = [](std::string_view address) {
    return address == "198.51.100.53" || address == "2001:db8:100::53";
  };
  NfqueueFlowSource source(env);
  source.deliverTo(handler_);
  const auto learn = [&](std::uint32_t asker, std::uint16_t port, const std::string &name,
                         std::uint16_t type, const std::string &address) {
    source.handlePacket(1, Hook::localOut, settings_.allowMark,
                        ipv4(17, "192.0.2.1", "198.51.100.54",
                             udp(port, 53, FakeDnsServer::queryBytes(3, name, type))),
                        {asker});
    source.handlePacket(
        2, Hook::localIn, 0,
        ipv4(17, "198.51.100.54", "192.0.2.1",
             udp(53, port,
                 FakeDnsServer::replyBytes(
                     3, name, type, FakeDnsServer::Reply::of({{name, type, address, 300}})))));
  };
  learn(0, 5000, "x1.blocked.example", FakeDnsServer::kTypeA, "198.51.100.53");
  learn(1001, 5001, "x1.u.blocked.example", FakeDnsServer::kTypeA, "198.51.100.53");
  learn(1001, 5002, "x1.u.blocked.example", FakeDnsServer::kTypeA, "198.51.100.99");
  learn(1001, 5003, "x6.u.blocked.example", FakeDnsServer::kTypeAAAA, "2001:db8:100::53");
  learn(0, 5004, "x9.blocked.example", FakeDnsServer::kTypeA, "198.51.100.98");
  struct Case {
    const char *name;
    Bytes packet;
    std::uint32_t owner;
    bool named;
  };
  const Case cases[] = {
      {"root, over UDP", ipv4(17, "192.0.2.1", "198.51.100.53", udp(40001, 53, {1})), 0, false},
      {"the account, over UDP", ipv4(17, "192.0.2.1", "198.51.100.53", udp(40001, 53, {1})), 1001,
       false},
      {"the account, over TCP", ipv4(6, "192.0.2.1", "198.51.100.53", tcp(40001, 53, 1, true)),
       1001, false},
      {"the account, over IPv6",
       ipv6(6, "2001:db8:ffff::1", "2001:db8:100::53", tcp(40001, 53, 1, true)), 1001, false},
      {"the server's other port", ipv4(6, "192.0.2.1", "198.51.100.53", tcp(40001, 443, 1, true)),
       1001, true},
      {"another server's port 53", ipv4(17, "192.0.2.1", "198.51.100.99", udp(40001, 53, {1})),
       1001, true},
      // A forwarder of an account of its own asks upstreams no file here
      // names; no person runs as it.
      {"a system service, to another server's port 53",
       ipv4(17, "192.0.2.1", "198.51.100.98", udp(40001, 53, {1})), 991, false},
      {"root, to another server's port 53",
       ipv4(17, "192.0.2.1", "198.51.100.98", udp(40001, 53, {1})), 0, false},
      {"a system service, to that server's other port",
       ipv4(6, "192.0.2.1", "198.51.100.98", tcp(40001, 443, 1, true)), 991, true},
      {"a person, to that server's port 53",
       ipv4(17, "192.0.2.1", "198.51.100.98", udp(40001, 53, {1})), 1002, true},
      {"a person's subordinate id, to that server's port 53",
       ipv4(17, "192.0.2.1", "198.51.100.98", udp(40001, 53, {1})), 100000, true},
  };
  for (const Case &c : cases) {
    source.handlePacket(7, Hook::localOut, 0, c.packet, {c.owner});
    EXPECT_EQ(handler_.flows.back().remoteHostname.has_value(), c.named) << c.name;
  }
}

TEST_F(NfqueueFlowSourceTest, PeekedBytesAreHeldInOrderUntilTheVerdict) {
  handler_.onNew = NewFlowVerdict::filterData(4096);
  out(1, 0, syn());
  const std::uint32_t peek = settings_.peekMark;
  // A bare ACK passes; the second segment arrives first and is only held.
  EXPECT_EQ(out(2, peek, data(0, {})), (std::vector<Verdict>{{2, true, std::nullopt}}));
  EXPECT_TRUE(out(3, peek, data(3, {'d', 'e'})).empty());
  EXPECT_TRUE(handler_.data.empty());
  EXPECT_TRUE(out(4, peek, data(0, {'a', 'b', 'c'})).empty());
  ASSERT_EQ(handler_.data.size(), 1u);
  EXPECT_EQ(handler_.data[0], (Bytes{'a', 'b', 'c', 'd', 'e'}));
  // A retransmitted copy is let go; the original stays held.
  EXPECT_EQ(out(5, peek, data(0, {'a', 'b', 'c'})),
            (std::vector<Verdict>{{5, false, std::nullopt}}));

  handler_.onData = DataVerdict::drop();
  const auto released = out(6, peek, data(5, {'f'}));
  const std::uint32_t drop = settings_.dropMark;
  EXPECT_EQ(released, (std::vector<Verdict>{
                          {3, true, drop, true}, {4, true, drop, true}, {6, true, drop, true}}));
  EXPECT_EQ(source_->held().flowCount(), 0u);
}

// A peeked flow is judged by its bytes whenever they come; a hold ends
// without them only when the flow ends, or refused at a bound of the queue.
TEST_F(NfqueueFlowSourceTest, APeekedFlowIsNeverLetThroughUnread) {
  const std::uint32_t peek = settings_.peekMark;
  const std::uint32_t allow = settings_.allowMark;
  const std::uint32_t drop = settings_.dropMark;
  const auto ends = [](std::uint32_t offset, std::uint8_t flags) {
    return ipv4(6, "192.0.2.1", "198.51.100.20", tcpWithFlags(40000, 443, 1001 + offset, flags));
  };
  const char *orphan = "a flow peeked before the filter started";
  std::vector<Verdict> allHeldRefused;
  for (std::uint32_t id = 2; id < 2 + 64; ++id) {
    allHeldRefused.push_back({id, true, drop, true});
  }
  struct Case {
    const char *name;
    DataVerdict onData;
    // Drives the flow after its SYN (packet 1); returns the last verdicts.
    std::function<std::vector<Verdict>()> drive;
    std::vector<Verdict> expected;
  };
  const Case cases[] = {
      {"hello 6 s after connecting, refused by its bytes",
       DataVerdict::drop(),
       [&] {
         clocks_->advance(6);
         EXPECT_TRUE(source_->tick().empty());
         EXPECT_EQ(out(2, peek, data(0, {})), (std::vector<Verdict>{{2, true, std::nullopt}}));
         return out(3, peek, data(0, {0x16, 0x03}));
       },
       {{3, true, drop, true}}},
      {"hello 6 s after connecting, allowed by its bytes",
       DataVerdict::allow(),
       [&] {
         clocks_->advance(6);
         source_->tick();
         return out(3, peek, data(0, {0x16, 0x03}));
       },
       {{3, true, allow, true}}},
      {"part of a hello held 5 s",
       DataVerdict::needMore(8192),
       [&] {
         clocks_->advance(30);
         out(2, peek, data(0, {0x16}));
         clocks_->advance(4);
         EXPECT_TRUE(source_->tick().empty());
         clocks_->advance(1);
         return source_->tick();
       },
       {{2, true, drop, true}}},
      {"the rest after a refused hold",
       DataVerdict::needMore(8192),
       [&] {
         out(2, peek, data(0, {0x16}));
         clocks_->advance(5);
         source_->tick();
         return out(3, peek, data(1, {0x03}));
       },
       {{3, true, drop}}},
      {"a packet of an allowed flow already on its way",
       DataVerdict::allow(),
       [&] {
         out(2, peek, data(0, {0x16}));
         return out(3, peek, data(1, {0x03}));
       },
       {{3, true, allow}}},
      {orphan,
       DataVerdict::allow(),
       [&] {
         out(2, peek, ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40001, 443, 5, false, {1})));
         return out(3, peek, ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40001, 443, 6, false)));
       },
       {{3, true, drop}}},
      {"as many packets as a flow may hold, without a verdict", DataVerdict::needMore(8192),
       [&] {
         std::vector<Verdict> last;
         for (std::uint32_t i = 0; i < 64; ++i) {
           last = out(2 + i, peek, data(i, {0x16}));
         }
         return last;
       },
       allHeldRefused},
      {"a FIN before a verdict",
       DataVerdict::needMore(8192),
       [&] {
         out(2, peek, data(0, {0x16}));
         return out(3, peek, ends(1, 0x11));
       },
       {{2, true, allow, true}, {3, true, allow}}},
      {"an RST from a flow that never sent",
       DataVerdict::needMore(8192),
       [&] {
         clocks_->advance(60);
         return out(3, peek, ends(0, 0x04));
       },
       {{3, true, allow}}},
  };
  for (const auto &c : cases) {
    SetUp();
    handler_.onNew = NewFlowVerdict::filterData(4096);
    handler_.onData = c.onData;
    out(1, 0, syn());
    EXPECT_EQ(c.drive(), c.expected) << c.name;
    // Decided or ended, the flow is held no longer (the one case's own flow
    // never sent).
    EXPECT_EQ(source_->held().flowCount(), c.name == std::string_view(orphan) ? 1u : 0u) << c.name;
  }
}

// A SYN that carries the first bytes (TCP Fast Open) is judged by them at
// once: it is never held, and never passes them on unread.
TEST_F(NfqueueFlowSourceTest, BytesInTheSynAreJudgedAtOnce) {
  handler_.onNew = NewFlowVerdict::filterData(4096);
  const auto synWith = [](Bytes payload) {
    return ipv4(6, "192.0.2.1", "198.51.100.20", tcpWithFlags(40000, 443, 1000, 0x02, payload));
  };
  struct Case {
    DataVerdict onData;
    std::uint32_t mark;
  };
  const Case cases[] = {{DataVerdict::drop(), settings_.dropMark},
                        {DataVerdict::allow(), settings_.allowMark},
                        {DataVerdict::needMore(8192), settings_.dropMark}};
  std::uint32_t id = 1;
  for (const auto &c : cases) {
    handler_.onData = c.onData;
    EXPECT_EQ(out(id, 0, synWith({0x16, 0x03})), (std::vector<Verdict>{{id, true, c.mark}}));
    ASSERT_EQ(handler_.data.size(), id);
    EXPECT_EQ(handler_.data.back(), (Bytes{0x16, 0x03}));
    EXPECT_EQ(source_->held().flowCount(), 0u);
    ++id;
  }
}

// Flows that never send are held only up to a count; the oldest is let go
// refused, and its verdict kept for its later packets as long as the others'.
TEST(HeldFlowsTest, FlowsHeldAtOnceAndVerdictsKeptAreBounded) {
  HeldFlows::Limits limits;
  limits.maxFlows = 2;
  HeldFlows held(limits);
  const auto key = [](std::uint16_t port) {
    return HeldFlows::Key{"192.0.2.1", port, "203.0.113.10", 443};
  };
  held.open(key(1), {}, 0);
  held.open(key(2), {}, 0);
  EXPECT_TRUE(held.overflow().empty());
  held.open(key(3), {}, 0);
  const auto refused = held.overflow();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(held.flowCount(), 2u);
  EXPECT_EQ(held.find(key(1)), nullptr);
  EXPECT_EQ(held.verdictOf(key(1)), false);
  held.close(key(2), true);
  held.close(key(3), true);
  EXPECT_EQ(held.verdictOf(key(1)), std::nullopt);
  EXPECT_EQ(held.verdictOf(key(2)), true);
  EXPECT_EQ(held.verdictOf(key(3)), true);
  // A flow that ends frees its place.
  EXPECT_EQ(held.flowCount(), 0u);
}

TEST(IptablesRulesTest, StartReplacesOurRulesAndStopRemovesExactlyThem) {
  std::vector<IptablesRules::Command> ran;
  std::optional<IptablesRules::Command> failing;
  const auto runner = [&](const IptablesRules::Command &c) {
    ran.push_back(c);
    // Removing or checking what is not there fails, as iptables does.
    if (c[4] == "-D" || c[4] == "-F" || c[4] == "-X" || c[4] == "-C") {
      return 1;
    }
    return c == failing ? 1 : 0;
  };
  const IptablesRules::Settings settings;
  EXPECT_EQ(IptablesRules::apply(settings, runner), std::nullopt);
  const auto v4 = IptablesRules::startCommands(settings, false);
  // The hold first, then the leftovers removed, ours added with the jumps
  // last, and the hold released.
  const auto removal = IptablesRules::removeCommands(settings, false);
  std::vector<IptablesRules::Command> expected = IptablesRules::holdCommands(settings, false);
  for (const auto &part : {removal, v4, IptablesRules::releaseCommands(false)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  std::vector<IptablesRules::Command> made;
  std::copy_if(ran.begin(), ran.end(), std::back_inserter(made),
               [](const auto &c) { return c[4] != "-C"; });
  ASSERT_GE(made.size(), expected.size());
  EXPECT_EQ(std::vector(made.begin(), made.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(v4.back()[4], "-I");

  ran.clear();
  IptablesRules::remove(settings, runner);
  for (const auto &c : ran) {
    EXPECT_TRUE(c[4] == "-D" || c[4] == "-F" || c[4] == "-X");
    EXPECT_TRUE(c.back().starts_with("sievelark-")) << c.back();
  }

  // A failing IPv4 command fails the start and takes back what was added;
  // the hold stays.
  ran.clear();
  failing = v4[3];
  EXPECT_NE(IptablesRules::apply(settings, runner), std::nullopt);
  EXPECT_EQ(std::vector(ran.end() - static_cast<long>(removal.size()), ran.end()), removal);
}

std::string joined(const IptablesRules::Command &c) {
  std::string text;
  for (const auto &part : c) {
    text += (text.empty() ? "" : " ") + part;
  }
  return text;
}

// The rules of `chain` (mangle) that start commands append, their text from
// the chain's name on.
std::vector<std::string> rulesOf(const IptablesRules::Settings &settings, bool ipv6,
                                 const std::string &chain) {
  std::vector<std::string> out;
  for (const auto &command : IptablesRules::startCommands(settings, ipv6)) {
    const std::string text = joined(command);
    const std::string appended = "-t mangle -A " + chain + " ";
    if (const auto at = text.find(appended); at != std::string::npos) {
      out.push_back(text.substr(at + appended.size()));
    }
  }
  return out;
}

// What leaves and comes back is sent to the queue chains, which choose the
// queue: a person's lane by the connection's lane bits, else the system's
// queues spread by CPU; held data of the system's peeked flows to the first.
// No queue is ever bypassed.
TEST(IptablesRulesTest, EachLaneHasAQueueOfItsOwnAndTheSystemsAreSpreadByCpu) {
  struct Case {
    std::uint16_t queueCount;
    std::uint16_t lanes;
    std::string spread;
  };
  const Case cases[] = {
      {1, 0, "-j NFQUEUE --queue-num 4217"},
      {4, 2, "-j NFQUEUE --queue-balance 4217:4220 --queue-cpu-fanout"},
  };
  for (const auto &c : cases) {
    IptablesRules::Settings settings;
    settings.queueCount = c.queueCount;
    settings.accountQueueCount = c.lanes;
    for (const bool ipv6 : {false, true}) {
      const std::string notPeeked = "-m mark ! --mark 0x30000000/0x30000000 ";
      const std::string replies = "-m conntrack --ctstate ESTABLISHED --ctdir REPLY ";
      const std::string udpQuestions = "-p udp --dport 53 -j sievelark-queue-out";
      const std::string tcpQuestions = "-p tcp --dport 53 -m connbytes --connbytes 0:65536 "
                                       "--connbytes-dir original --connbytes-mode bytes "
                                       "-j sievelark-queue-out";
      const std::vector<std::string> queuedOut = {
          // Every question leaving for a server's port 53, and a stream's
          // first bytes, loopback's first; a peeked flow's come with its
          // held bytes.
          "-o lo " + udpQuestions,
          "-o lo " + tcpQuestions,
          notPeeked + udpQuestions,
          notPeeked + tcpQuestions,
          "-m mark --mark 0x30000000/0x30000000 -j sievelark-held",
          "-m conntrack --ctstate NEW -j sievelark-queue-out",
      };
      std::vector<std::string> out;
      for (const auto &rule : rulesOf(settings, ipv6, "sievelark-out")) {
        if (rule.find("-j sievelark-") != std::string::npos) {
          out.push_back(rule);
        }
      }
      EXPECT_EQ(out, queuedOut);
      // Only what comes back on a flow this machine opened; of a TCP stream
      // from port 53 only its first bytes.
      EXPECT_EQ(
          rulesOf(settings, ipv6, "sievelark-in"),
          (std::vector<std::string>{"-p udp --sport 53 " + replies + "-j sievelark-queue-in",
                                    "-p tcp --sport 53 " + replies +
                                        "-m connbytes --connbytes 0:65536 --connbytes-dir reply "
                                        "--connbytes-mode bytes -j sievelark-queue-in"}));
      std::vector<std::string> lanes;
      for (std::uint16_t lane = 0; lane < c.lanes; ++lane) {
        lanes.push_back("-m connmark --mark 0x" + std::to_string(lane + 1) +
                        "000000/0xf000000 -j NFQUEUE --queue-num " + std::to_string(4281 + lane));
      }
      const auto then = [&](std::vector<std::string> first, const std::string &last) {
        first.push_back(last);
        return first;
      };
      // The system's packets go on at the first rule, past no lane's.
      const auto systemFirst = [&](const std::string &system) {
        auto rules = then(lanes, system);
        if (c.lanes > 0) {
          rules.insert(rules.begin(), "-m connmark --mark 0x0/0xf000000 " + system);
        }
        return rules;
      };
      auto queueOut = systemFirst(c.spread);
      queueOut.insert(queueOut.begin(), "-j sievelark-accounts");
      EXPECT_EQ(rulesOf(settings, ipv6, "sievelark-queue-out"), queueOut);
      EXPECT_EQ(rulesOf(settings, ipv6, "sievelark-queue-in"), systemFirst(c.spread));
      EXPECT_EQ(rulesOf(settings, ipv6, "sievelark-held"),
                systemFirst("-j NFQUEUE --queue-num 4217"));
      // A person's sender of no placed account shares the last lane, never
      // the system's queues; the system's accounts and nobody stay there.
      std::vector<std::string> unplaced;
      if (c.lanes > 0) {
        unplaced.push_back("-m owner --uid-owner 0-999 -j RETURN");
      }
      for (const std::string ids : {"1000-60000", "65536-4294967294"}) {
        if (c.lanes > 0) {
          unplaced.push_back("-m owner --uid-owner " + ids + " -j CONNMARK --set-xmark 0x" +
                             std::to_string(c.lanes) + "000000/0xf000000");
        }
      }
      EXPECT_EQ(rulesOf(settings, ipv6, "sievelark-accounts"), unplaced);
      for (const auto &command : IptablesRules::startCommands(settings, ipv6)) {
        EXPECT_EQ(joined(command).find("bypass"), std::string::npos) << joined(command);
      }
    }
  }
  // An account's lane, set by its sockets' owner as they send.
  IptablesRules::Settings settings;
  settings.accountQueueCount = 3;
  EXPECT_EQ(joined(IptablesRules::accountCommand(settings, false, 1001, 2, true)),
            "iptables -w -t mangle -A sievelark-accounts -m owner --uid-owner 1001 -j CONNMARK "
            "--set-xmark 0x3000000/0xf000000");
  EXPECT_EQ(joined(IptablesRules::accountCommand(settings, true, 1001, 2, false)),
            "ip6tables -w -t mangle -D sievelark-accounts -m owner --uid-owner 1001 -j CONNMARK "
            "--set-xmark 0x3000000/0xf000000");
}

// Accounts placed as they come and go: each added and removed with its
// rule, never while the filter stops; one whose rule failed is tried again.
TEST(IptablesRulesTest, AccountsArePlacedInLanesAsTheyComeAndGo) {
  std::vector<std::string> ran;
  bool failing = false;
  NfqueueFlowSource::Env env;
  env.settings.accountQueueCount = 2;
  env.runIptables = [&](const IptablesRules::Command &c) {
    ran.push_back(joined(c));
    return failing ? 1 : 0;
  };
  NfqueueFlowSource source(env);
  const auto placed = [&](const std::string &account, const std::string &how) {
    return std::count_if(ran.begin(), ran.end(), [&](const std::string &rule) {
      return rule.starts_with("iptables -w -t mangle " + how + " sievelark-accounts") &&
             rule.find("--uid-owner " + account + " ") != std::string::npos;
    });
  };
  failing = true;
  source.placeAccounts({0, 1000, 65534});
  failing = false;
  source.placeAccounts({0, 1000, 1001, 65534});
  EXPECT_EQ(placed("1000", "-A"), 2) << "tried again";
  EXPECT_EQ(placed("1001", "-A"), 1);
  EXPECT_EQ(placed("0", "-A") + placed("65534", "-A"), 0);
  // The last of the two lanes is kept for the persons of no placed account.
  EXPECT_EQ(std::count_if(ran.begin(), ran.end(),
                          [](const std::string &rule) {
                            return rule.find("--uid-owner 100") != std::string::npos &&
                                   !rule.ends_with("--set-xmark 0x1000000/0xf000000");
                          }),
            0);
  source.placeAccounts({1000});
  EXPECT_EQ(placed("1001", "-D"), 1);
  source.stopFilter();
  source.placeAccounts({1000, 1002});
  EXPECT_EQ(placed("1002", "-A"), 0);
}

// One packet as the queue's socket carries it.
std::vector<char> queuedPacket(std::uint32_t id, std::uint8_t hook, const Bytes &packet,
                               std::uint32_t mark = 0) {
  std::vector<char> buffer(8192);
  nlmsghdr *message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
  auto *family = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
  family->version = NFNETLINK_V0;
  const nfqnl_msg_packet_hdr header{htonl(id), htons(0x0800), hook};
  mnl_attr_put(message, NFQA_PACKET_HDR, sizeof header, &header);
  mnl_attr_put_u32(message, NFQA_MARK, htonl(mark));
  mnl_attr_put(message, NFQA_PAYLOAD, packet.size(), packet.data());
  buffer.resize(message->nlmsg_len);
  return buffer;
}

// The next verdict the socket carries: its queue and packet id, nullopt
// after 5 s.
struct SentVerdict {
  std::uint16_t queue = 0;
  std::uint32_t packetId = 0;
  bool operator==(const SentVerdict &) const = default;
};
std::optional<SentVerdict> nextSentVerdict(int fd) {
  pollfd readable{fd, POLLIN, 0};
  char buffer[512];
  if (::poll(&readable, 1, 5000) <= 0 || ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
    return std::nullopt;
  }
  nlattr *attributes[NFQA_MAX + 1] = {};
  const auto *message = reinterpret_cast<const nlmsghdr *>(buffer);
  if (nfq_nlmsg_parse(message, attributes) < 0 || attributes[NFQA_VERDICT_HDR] == nullptr) {
    return std::nullopt;
  }
  nfqnl_msg_verdict_hdr verdict{};
  std::memcpy(&verdict, mnl_attr_get_payload(attributes[NFQA_VERDICT_HDR]), sizeof verdict);
  const auto *family = static_cast<const nfgenmsg *>(mnl_nlmsg_get_payload(message));
  return SentVerdict{ntohs(family->res_id), ntohl(verdict.id)};
}

std::optional<std::uint32_t> nextVerdict(int fd) {
  const auto sent = nextSentVerdict(fd);
  return sent ? std::optional(sent->packetId) : std::nullopt;
}

// Nothing more within a moment.
bool quiet(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, 100) == 0;
}

TEST_F(NfqueueFlowSourceTest, AFlowAwaitingItsVerdictHoldsUpNoOther) {
  // The flow to port 443 is decided only once it is let go.
  struct WaitingHandler : ScriptedHandler {
    dispatch::Semaphore letGo;
    NewFlowVerdict handleNewFlow(const FlowInfo &flow) override {
      if (flow.endpointPort == "443") {
        letGo.waitFor(10);
      }
      return NewFlowVerdict::allow();
    }
  } handler;
  NfqueueFlowSource::Env env;
  env.readersPerQueue = 2;
  env.socketOwner = nullptr;
  NfqueueFlowSource source(env);
  source.deliverTo(handler);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets), 0);
  const files::Descriptor served(sockets[0]);
  const files::Descriptor kernel(sockets[1]);
  std::thread serving([&] { source.serve({{sockets[0], 4217}}); });
  for (const auto &message : {queuedPacket(1, NF_INET_LOCAL_OUT, syn(443)),
                              queuedPacket(2, NF_INET_LOCAL_OUT, syn(80))}) {
    ASSERT_EQ(::send(sockets[1], message.data(), message.size(), 0),
              static_cast<ssize_t>(message.size()));
  }
  EXPECT_EQ(nextVerdict(sockets[1]), 2u);
  handler.letGo.signal();
  EXPECT_EQ(nextVerdict(sockets[1]), 1u);
  source.stopFilter();
  serving.join();
}

TEST_F(NfqueueFlowSourceTest, FlowsOnEveryQueueAreJudgedAndHeldPacketsAnsweredWhereTheyWait) {
  NfqueueFlowSource::Env env;
  env.readersPerQueue = 1;
  env.socketOwner = nullptr;
  // Three of the system's, then a person's lane.
  env.settings.queueCount = 3;
  env.settings.accountQueueCount = 1;
  NfqueueFlowSource source(env);
  handler_.onNew = NewFlowVerdict::filterData(4096);
  source.deliverTo(handler_);
  struct Pair {
    files::Descriptor served;
    files::Descriptor kernel;
  };
  std::vector<Pair> pairs(4);
  std::vector<NfqueueFlowSource::QueueSocket> queues;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets), 0);
    pairs[i] = {files::Descriptor(sockets[0]), files::Descriptor(sockets[1])};
    queues.push_back({sockets[0], static_cast<std::uint16_t>(4217 + i)});
  }
  std::thread serving([&] { source.serve(queues); });
  const auto queue = [&](std::size_t i, std::uint32_t id, const Bytes &packet,
                         std::uint32_t mark = 0) {
    const auto message = queuedPacket(id, NF_INET_LOCAL_OUT, packet, mark);
    ASSERT_EQ(::send(pairs[i].kernel.get(), message.data(), message.size(), 0),
              static_cast<ssize_t>(message.size()));
  };

  // A new flow on each queue is decided and answered on its own queue.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    queue(i, 7, syn(static_cast<std::uint16_t>(1000 + i)));
    EXPECT_EQ(nextSentVerdict(pairs[i].kernel.get()),
              (SentVerdict{static_cast<std::uint16_t>(4217 + i), 7}));
  }

  // Peeked bytes wait in the first queue; when a new flow of the same ports
  // on another queue replaces the held one, the held packet is answered on
  // the first queue and the new flow on its own.
  queue(2, 8, syn());
  EXPECT_EQ(nextSentVerdict(pairs[2].kernel.get()), (SentVerdict{4219, 8}));
  queue(0, 8, data(0, {0x16}), settings_.peekMark);
  EXPECT_TRUE(quiet(pairs[0].kernel.get()));
  queue(1, 8, syn());
  EXPECT_EQ(nextSentVerdict(pairs[0].kernel.get()), (SentVerdict{4217, 8}));
  EXPECT_EQ(nextSentVerdict(pairs[1].kernel.get()), (SentVerdict{4218, 8}));
  EXPECT_TRUE(quiet(pairs[2].kernel.get()));

  // A person's peeked bytes wait in its lane's queue, and are answered there
  // whichever packet releases them.
  queue(3, 9, syn());
  EXPECT_EQ(nextSentVerdict(pairs[3].kernel.get()), (SentVerdict{4220, 9}));
  queue(3, 10, data(0, {0x16}), settings_.peekMark);
  EXPECT_TRUE(quiet(pairs[3].kernel.get()));
  queue(0, 11, syn());
  EXPECT_EQ(nextSentVerdict(pairs[3].kernel.get()), (SentVerdict{4220, 10}));
  EXPECT_EQ(nextSentVerdict(pairs[0].kernel.get()), (SentVerdict{4217, 11}));
  EXPECT_TRUE(quiet(pairs[1].kernel.get()));

  source.stopFilter();
  serving.join();
  EXPECT_EQ(handler_.flows.size(), pairs.size() + 4);
}

// The account the kernel names as the socket's owner goes with the flow.
TEST_F(NfqueueFlowSourceTest, FlowsCarryTheirSocketsOwner) {
  source_->handlePacket(1, Hook::localOut, 0, syn(), PacketOrigin{1001u});
  EXPECT_EQ(handler_.flows.back().sourceAccount, 1001u);
  out(2, 0, syn(444));
  EXPECT_EQ(handler_.flows.back().sourceAccount, std::nullopt);
}

// Whoever floods the machine with flows overruns the queue as often as they
// like: a line, then one a minute or more later with the count.
TEST_F(NfqueueFlowSourceTest, QueueOverrunsAreCountedNotEachLogged) {
  std::vector<std::string> lines;
  NfqueueFlowSource::Env env;
  env.clocks = clocks_;
  env.logError = [&](std::string_view line) { lines.emplace_back(line); };
  NfqueueFlowSource source(env);
  const std::uint64_t start = clocks_->uptimeNs();
  for (int i = 0; i < 1000; ++i) {
    clocks_->setUptimeNs(start + static_cast<std::uint64_t>(i) * 100'000'000ULL); // 100 s
    source.noteOverrun(4217);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "queue overrun: packets dropped by the kernel (queue 4217)");
  EXPECT_EQ(lines[1].rfind("queue overrun: packets dropped by the kernel (queue 4217) (and 599 "
                           "more from queue 4217's senders",
                           0),
            0u)
      << lines[1];
  // Each queue's own: another account's lane overrun is told too.
  source.noteOverrun(4281);
  EXPECT_EQ(lines.back(), "queue overrun: packets dropped by the kernel (queue 4281)");
}

} // namespace
} // namespace qm::platform

namespace qm::platform {
namespace {

// With every table of learnt names taken, another account's answers are
// refused: a line says so, then at most one a minute with the count, however
// many accounts are refused.
TEST_F(NfqueueFlowSourceTest, AnswersNotLearntForWantOfATableAreCountedNotEachLogged) {
  using fakes::FakeDnsServer;
  std::vector<std::string> lines;
  NfqueueFlowSource::Env env;
  env.clocks = clocks_;
  env.logError = [&](std::string_view line) { lines.emplace_back(line); };
  NfqueueFlowSource source(env);
  source.deliverTo(handler_);
  // What uid `account`'s answer of a name under blocked.example did: passed
  // (learnt) or refused.
  const auto answerTo = [&](std::uint32_t account) {
    const std::string name = "u" + std::to_string(account) + ".blocked.example";
    const auto port = static_cast<std::uint16_t>(20000 + account % 40000);
    source.handlePacket(1, Hook::localOut, settings_.allowMark,
                        ipv4(17, "192.0.2.1", "198.51.100.54",
                             udp(port, 53, FakeDnsServer::queryBytes(3, name, 1))),
                        {account});
    return source
        .handlePacket(2, Hook::localIn, 0,
                      ipv4(17, "198.51.100.54", "192.0.2.1",
                           udp(53, port,
                               FakeDnsServer::replyBytes(
                                   3, name, 1,
                                   FakeDnsServer::Reply::of({{name, 1, "198.51.100.20", 3600}})))))
        .front()
        .accept;
  };
  for (std::uint32_t account = 2000; account < 2064; ++account) {
    ASSERT_TRUE(answerTo(account)) << account;
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(answerTo(3000));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "answers to uid 3000 not learnt for want of a table: all 64 accounts' "
                      "tables of learnt names are taken; its lookups are refused until one frees");
  const std::uint64_t start = clocks_->uptimeNs();
  for (std::uint32_t i = 1; i <= 100; ++i) {
    clocks_->setUptimeNs(start + i * 500'000'000ULL); // 50 s
    EXPECT_FALSE(answerTo(3000 + i % 2));
  }
  EXPECT_EQ(lines.size(), 1u);
  clocks_->setUptimeNs(start + 61'000'000'000ULL);
  EXPECT_FALSE(answerTo(3001));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("answers to uid 3001 not learnt for want of a table: all 64 accounts' "
                           "tables of learnt names are taken; its lookups are refused until one "
                           "frees (and 100 more from accounts without a table",
                           0),
            0u)
      << lines[1];
}

} // namespace
} // namespace qm::platform
