#include "content-filter/PacketJudgeTestFixture.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {
namespace {

// Whose flows an answer names, by the account that asked its question (none:
// no account is known to have asked).
struct AskerCase {
  const char *name;
  std::optional<std::uint32_t> asker;
  std::vector<std::optional<std::uint32_t>> named;
  std::vector<std::optional<std::uint32_t>> unnamed;
};

// The flows of c.named carry `hostname`, by what `nameFor` gives a new flow
// of that owner; those of c.unnamed carry no name.
void expectNamedFlows(
    const AskerCase &c, const std::string &what, const std::string &hostname,
    const std::function<std::optional<std::string>(std::optional<std::uint32_t>)> &nameFor) {
  for (const auto owner : c.named) {
    EXPECT_EQ(nameFor(owner), hostname) << what << ", flow of " << owner.value_or(-1);
  }
  for (const auto owner : c.unnamed) {
    EXPECT_EQ(nameFor(owner), std::nullopt) << what << ", flow of " << owner.value_or(-1);
  }
}

TEST_F(PacketJudgeTest, FlowsCarryTheNameTheirAddressWasLearntUnder) {
  const auto reply = fakes::FakeDnsServer::replyBytes(
      1, "blocked.example", fakes::FakeDnsServer::kTypeA,
      fakes::FakeDnsServer::Reply::of({{"blocked.example", 1, "198.51.100.20", 300}}));
  const Bytes answer = ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5000, reply));
  ask(1, "blocked.example", fakes::FakeDnsServer::kTypeA, 5000);
  EXPECT_EQ(judge_->handlePacket(1, Hook::localIn, 0, answer),
            (std::vector<Verdict>{{1, true, std::nullopt}}));
  out(2, 0, syn());
  EXPECT_EQ(handler_.flows.back().remoteHostname, "blocked.example");

  // Another name answered with the same address does not relabel it: the
  // flow carries both, the latest first.
  const auto shared = fakes::FakeDnsServer::replyBytes(
      2, "shared.example", fakes::FakeDnsServer::kTypeA,
      fakes::FakeDnsServer::Reply::of({{"shared.example", 1, "198.51.100.20", 0}}));
  ask(2, "shared.example", fakes::FakeDnsServer::kTypeA, 5001);
  judge_->handlePacket(3, Hook::localIn, 0,
                       ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5001, shared)));
  out(4, 0, syn());
  EXPECT_EQ(handler_.flows.back().remoteHostname, "shared.example");
  EXPECT_EQ(handler_.flows.back().otherHostnames, std::vector<std::string>{"blocked.example"});
}

// Whoever can send this machine a packet cannot teach it: only the answer
// to a question that left on the same flow does.
TEST_F(PacketJudgeTest, AnswersNobodyAskedForTeachNothing) {
  using fakes::FakeDnsServer;
  const auto reply = [](std::uint16_t id, const std::string &address = "198.51.100.20") {
    return FakeDnsServer::replyBytes(
        id, "inj.blocked.example", FakeDnsServer::kTypeA,
        FakeDnsServer::Reply::of({{"inj.blocked.example", 1, address, 86400}}));
  };
  const auto learnt = [&](const Bytes &answer) {
    EXPECT_EQ(judge_->handlePacket(1, Hook::localIn, 0, answer),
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
  judge_->handlePacket(1, Hook::localIn, 0,
                       ipv4(6, "198.51.100.53", "192.0.2.1", tcpWithFlags(53, 5000, 10, 0x12)));
  EXPECT_FALSE(
      learnt(ipv4(6, "198.51.100.53", "192.0.2.1", tcpWithFlags(53, 5000, 11, 0x18, stream))));
  // The asked one does, once.
  EXPECT_TRUE(learnt(ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5000, reply(1)))));

  // A question over loopback is noted, its flow not judged.
  const std::size_t judged = handler_.flows.size();
  EXPECT_EQ(judge_->handlePacket(3, Hook::localOut, 0,
                                 ipv4(17, "127.0.0.1", "127.0.0.53",
                                      udp(5002, 53,
                                          FakeDnsServer::queryBytes(5, "inj.blocked.example",
                                                                    FakeDnsServer::kTypeA))),
                                 {0u, true}),
            (std::vector<Verdict>{{3, true, std::nullopt}}));
  EXPECT_EQ(handler_.flows.size(), judged);
  judge_->handlePacket(
      4, Hook::localIn, 0,
      ipv4(17, "127.0.0.53", "127.0.0.1", udp(53, 5002, reply(5, "198.51.100.21"))));
  out(5, 0, ipv4(6, "192.0.2.1", "198.51.100.21", tcp(40000, 443, 1000, true)));
  EXPECT_EQ(handler_.flows.back().remoteHostname, "inj.blocked.example");
}

// An answer over TCP teaches as one over UDP, on both families, however the
// server cuts the stream; the name is learnt before the segment that
// completes it passes.
TEST_F(PacketJudgeTest, AnswersOverTcpTeachAsOverUdp) {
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
      return judge_->handlePacket(id, Hook::localIn, 0,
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
        id, layout_.allowMark,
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
TEST_F(PacketJudgeTest, FlowsThroughNat64CarryTheEmbeddedAddresssNames) {
  using fakes::FakeDnsServer;
  const auto learn = [&](const std::string &name, std::uint16_t type, const std::string &address) {
    const auto reply = FakeDnsServer::replyBytes(
        1, name, type, FakeDnsServer::Reply::of({{name, type, address, 300}}));
    ask(1, name, type, 5000);
    judge_->handlePacket(1, Hook::localIn, 0,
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
TEST_F(PacketJudgeTest, NamesTheHandlerKeepsOutlastOthersForTheAddress) {
  struct KeepingHandler : ScriptedHandler {
    bool keepsLearntName(std::string_view name) override { return name == "blocked.example"; }
  } keeping;
  judge_->deliverTo(keeping);
  const auto answer = [&](std::uint16_t id, const std::string &name) {
    ask(id, name, fakes::FakeDnsServer::kTypeA, 5000);
    const auto reply = fakes::FakeDnsServer::replyBytes(
        id, name, fakes::FakeDnsServer::kTypeA,
        fakes::FakeDnsServer::Reply::of({{name, 1, "198.51.100.20", 300}}));
    return ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5000, reply));
  };
  judge_->handlePacket(1, Hook::localIn, 0, answer(1, "blocked.example"));
  for (std::uint16_t i = 0; i < 40; ++i) {
    judge_->handlePacket(2 + i, Hook::localIn, 0,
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
TEST_F(PacketJudgeTest, AnAnswerNamesTheAddressForTheAskersFlows) {
  using fakes::FakeDnsServer;
  constexpr std::uint32_t resolverAccount = 990;
  const AskerCase cases[] = {
      {"root", 0u, {0u, 1001u, 1002u, std::nullopt}, {}},
      {"the resolver service", resolverAccount, {}, {0u, 1001u, resolverAccount, std::nullopt}},
      {"another system service", 991u, {}, {0u, 1001u, 991u, std::nullopt}},
      {"an account", 1001u, {1001u}, {0u, 1002u, resolverAccount, std::nullopt}},
      // Bytes of a stream sent after its socket closed: no account answers
      // for what they teach.
      {"an unknown owner", std::nullopt, {}, {std::nullopt, 0u, 1001u}},
  };
  for (const bool overTcp : {false, true}) {
    for (const AskerCase &c : cases) {
      PacketJudge::Env env;
      env.layout = layout_;
      env.clocks = clocks_;
      env.isConfiguredDnsServer = [](std::string_view) { return false; };
      PacketJudge judge(env);
      judge.deliverTo(handler_);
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
        judge.handlePacket(1, Hook::localOut, layout_.allowMark,
                           ipv4(6, "192.0.2.1", server, tcpWithFlags(5000, 53, 100, 0x02)),
                           {c.asker});
        judge.handlePacket(2, Hook::localIn, 0,
                           ipv4(6, server, "192.0.2.1", tcpWithFlags(53, 5000, 10, 0x12)));
        judge.handlePacket(
            3, Hook::localOut, layout_.allowMark,
            ipv4(6, "192.0.2.1", server, tcpWithFlags(5000, 53, 101, 0x18, framed(query))),
            {c.asker});
        judge.handlePacket(
            4, Hook::localIn, 0,
            ipv4(6, server, "192.0.2.1", tcpWithFlags(53, 5000, 11, 0x18, framed(reply))));
      } else {
        judge.handlePacket(1, Hook::localOut, layout_.allowMark,
                           ipv4(17, "192.0.2.1", server, udp(5000, 53, query)), {c.asker});
        judge.handlePacket(2, Hook::localIn, 0,
                           ipv4(17, server, "192.0.2.1", udp(53, 5000, reply)));
      }
      const auto nameFor = [&](std::optional<std::uint32_t> owner) {
        judge.handlePacket(5, Hook::localOut, 0,
                           ipv4(6, "192.0.2.1", "198.51.100.53", tcp(40001, 80, 1000, true)),
                           {owner});
        return handler_.flows.back().remoteHostname;
      };
      expectNamedFlows(c, std::string(c.name) + (overTcp ? " over TCP" : " over UDP"),
                       "p2.blocked.example", nameFor);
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
TEST_F(PacketJudgeTest, TheResolverServicesAnswerTeachesTheAccountWhoseQuestionItAnswers) {
  using fakes::FakeDnsServer;
  constexpr std::uint32_t resolverAccount = 990;
  // The asker: who asked the service over loopback; none: no one was seen.
  const AskerCase cases[] = {
      {"root", 0u, {0u, 1001u, 1002u, resolverAccount}, {}},
      {"an account", 1001u, {1001u}, {0u, 1002u, resolverAccount}},
      {"another account", 1002u, {1002u}, {0u, 1001u, resolverAccount}},
      {"the service's own lookup", std::nullopt, {}, {0u, 1001u, 1002u, resolverAccount}},
  };
  for (const AskerCase &c : cases) {
    PacketJudge::Env env;
    env.layout = layout_;
    env.clocks = clocks_;
    env.asksForOthers = [](std::uint32_t account) { return account == resolverAccount; };
    env.isConfiguredDnsServer = [](std::string_view) { return false; };
    PacketJudge judge(env);
    judge.deliverTo(handler_);
    const auto a = FakeDnsServer::kTypeA;
    const auto reply = [&](std::uint16_t id, const std::string &name) {
      return FakeDnsServer::replyBytes(id, name, a,
                                       FakeDnsServer::Reply::of({{name, a, "198.51.100.10", 0}}));
    };
    const auto nameFor = [&](std::optional<std::uint32_t> owner) {
      judge.handlePacket(9, Hook::localOut, 0,
                         ipv4(6, "192.0.2.1", "198.51.100.10", tcp(40001, 80, 1000, true)),
                         {owner});
      return handler_.flows.back().remoteHostname;
    };
    if (c.asker) {
      judge.handlePacket(
          1, Hook::localOut, 0,
          ipv4(17, "127.0.0.1", "127.0.0.53",
               udp(5002, 53, FakeDnsServer::queryBytes(5, "x2.u.blocked.example", a))),
          {*c.asker, true});
    }
    judge.handlePacket(
        2, Hook::localOut, layout_.allowMark,
        ipv4(17, "192.0.2.1", "198.51.100.53",
             udp(6000, 53, FakeDnsServer::queryBytes(41, "X2.u.BLOCKED.example", a))),
        {resolverAccount});
    judge.handlePacket(
        3, Hook::localIn, 0,
        ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 6000, reply(41, "X2.u.BLOCKED.example"))));
    for (const std::uint32_t owner : {0u, 1001u, 1002u, resolverAccount}) {
      EXPECT_EQ(nameFor(owner), std::nullopt)
          << c.name << ": the service's own question, flow of " << owner;
    }
    judge.handlePacket(
        4, Hook::localIn, 0,
        ipv4(17, "127.0.0.53", "127.0.0.1", udp(53, 5002, reply(5, "x2.u.blocked.example"))));
    expectNamedFlows(c, c.name, "x2.u.blocked.example", nameFor);
  }
}

// Whoever runs a zone may answer a name of it with the address of a DNS
// server the machine asks: no learnt name judges a flow to that server's
// port 53, whoever learnt it, nor root's or a system service's flow to any
// port 53, so no account's lookups stop. Other ports, and persons' flows to
// other servers, are judged as before.
TEST_F(PacketJudgeTest, NoLearntNameJudgesTheMachinesDnsServersOnPort53) {
  using fakes::FakeDnsServer;
  PacketJudge::Env env;
  env.layout = layout_;
  env.clocks = clocks_;
  env.isConfiguredDnsServer = [](std::string_view address) {
    return address == "198.51.100.53" || address == "2001:db8:100::53";
  };
  PacketJudge judge(env);
  judge.deliverTo(handler_);
  const auto learn = [&](std::uint32_t asker, std::uint16_t port, const std::string &name,
                         std::uint16_t type, const std::string &address) {
    judge.handlePacket(1, Hook::localOut, layout_.allowMark,
                       ipv4(17, "192.0.2.1", "198.51.100.54",
                            udp(port, 53, FakeDnsServer::queryBytes(3, name, type))),
                       {asker});
    judge.handlePacket(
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
    judge.handlePacket(7, Hook::localOut, 0, c.packet, {c.owner});
    EXPECT_EQ(handler_.flows.back().remoteHostname.has_value(), c.named) << c.name;
  }
}

// With every table of learnt names taken, another account's answers are
// refused: a line says so, then at most one a minute with the count, however
// many accounts are refused, and the count names every account refused since
// the line, also when the refusals have stopped.
TEST_F(PacketJudgeTest, AnswersNotLearntForWantOfATableAreCountedNotEachLogged) {
  using fakes::FakeDnsServer;
  std::vector<std::string> lines;
  PacketJudge::Env env;
  env.layout = layout_;
  env.clocks = clocks_;
  env.logError = [&](std::string_view line) { lines.emplace_back(line); };
  PacketJudge judge(env);
  judge.deliverTo(handler_);
  // What uid `account`'s answer of a name under blocked.example did: passed
  // (learnt) or refused.
  int asked = 0;
  const auto answerTo = [&](std::uint32_t account) {
    const std::string name =
        "u" + std::to_string(account) + "-" + std::to_string(++asked) + ".blocked.example";
    const auto port = static_cast<std::uint16_t>(20000 + account % 40000);
    judge.handlePacket(1, Hook::localOut, layout_.allowMark,
                       ipv4(17, "192.0.2.1", "198.51.100.54",
                            udp(port, 53, FakeDnsServer::queryBytes(3, name, 1))),
                       {account});
    return judge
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
  const std::string refusedLine = " not learnt for want of a table: all 64 accounts' tables of "
                                  "learnt names are taken; its lookups are refused until one frees";
  // Nine accounts refused within 2 s, then none: one line, and a minute
  // later the count of the other eight, each named.
  const std::uint64_t start = clocks_->uptimeNs();
  for (std::uint32_t i = 0; i < 9; ++i) {
    clocks_->setUptimeNs(start + i * 250'000'000ULL);
    EXPECT_FALSE(answerTo(3000 + i));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "answers to uid 3000" + refusedLine);
  clocks_->setUptimeNs(start + 61'000'000'000ULL);
  EXPECT_TRUE(answerTo(2000));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "answers not learnt for want of a table: 8 more from accounts without a "
                      "table since the last such line, counted, not logged; 8 accounts: uids "
                      "3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008");

  // Refused on and on: a count a minute.
  const std::uint64_t later = clocks_->uptimeNs();
  for (std::uint32_t i = 1; i <= 100; ++i) {
    clocks_->setUptimeNs(later + i * 500'000'000ULL); // 50 s
    EXPECT_FALSE(answerTo(3000 + i % 2));
  }
  EXPECT_EQ(lines.size(), 2u);
  clocks_->setUptimeNs(later + 61'000'000'000ULL);
  EXPECT_FALSE(answerTo(3001));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "answers not learnt for want of a table: 100 more from accounts without a "
                      "table since the last such line, counted, not logged; 2 accounts: uids "
                      "3000, 3001");
}

// With every table of learnt names taken, another account's DNS stream over
// TCP never starts: its answers could not be held, and once its bytes had
// passed they would pass again unread when resent.
TEST_F(PacketJudgeTest, AStreamWhoseAnswersCannotBeHeldNeverStarts) {
  using fakes::FakeDnsServer;
  const std::string server = "198.51.100.54";
  for (std::uint32_t account = 2000; account < 2064; ++account) {
    const std::string name = "u" + std::to_string(account) + ".blocked.example";
    const auto port = static_cast<std::uint16_t>(20000 + account);
    judge_->handlePacket(
        1, Hook::localOut, layout_.allowMark,
        ipv4(17, "192.0.2.1", server, udp(port, 53, FakeDnsServer::queryBytes(3, name, 1))),
        {account});
    ASSERT_TRUE(
        judge_
            ->handlePacket(
                2, Hook::localIn, 0,
                ipv4(17, server, "192.0.2.1",
                     udp(53, port,
                         FakeDnsServer::replyBytes(
                             3, name, 1,
                             FakeDnsServer::Reply::of({{name, 1, "198.51.100.20", 3600}})))))
            .front()
            .accept)
        << account;
  }
  const auto streamStarts = [&](std::uint32_t account, std::uint16_t port) {
    judge_->handlePacket(3, Hook::localOut, layout_.allowMark,
                         ipv4(6, "192.0.2.1", server, tcpWithFlags(port, 53, 100, 0x02)),
                         {account});
    return judge_
        ->handlePacket(4, Hook::localIn, 0,
                       ipv4(6, server, "192.0.2.1", tcpWithFlags(53, port, 10, 0x12)))
        .front()
        .accept;
  };
  EXPECT_FALSE(streamStarts(3000, 30000));
  // An account with a table still has its streams.
  EXPECT_TRUE(streamStarts(2000, 30001));
}

} // namespace
} // namespace qm::testing
