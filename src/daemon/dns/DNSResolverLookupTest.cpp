/*
 * Tests the resolver against a scripted DNS server, or against a stand-alone exchange function
 * where the requests themselves are under test. The cases run from merging the families and
 * following CNAMEs, through truncation, caching and moving on to another server, to deadlines and
 * the kept UDP sockets. Query counts on the server prove what was not asked, which an answer alone
 * can't show. The kept sockets belong to the whole process, so each test that needs them calls
 * `keepUdpSockets` itself and doesn't depend on which test ran first.
 */
#include "daemon/dns/DNSResolver.h"

#include "daemon/dns/DNSAnswerCache.h"

#include "base/files/Descriptor.h"
#include "support/FakeDnsServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qm {
namespace {

using namespace DNSResolver;
using fakes::FakeDnsServer;
using Protocol = FakeDnsServer::Protocol;
using Record = FakeDnsServer::Record;
using Reply = FakeDnsServer::Reply;

constexpr auto kBound = std::chrono::seconds(5);

Deadline after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

DNSServer serverOf(const FakeDnsServer &fake) {
  return {fake.address(), fake.port(), std::nullopt};
}

// Runs `f` on another thread and fails the test when it has not returned
// within the bound: deadlines are shown by returning in time, never by sleeping.
template <class F> auto withinBound(F f) {
  auto future = std::async(std::launch::async, std::move(f));
  // A miss is recorded without leaving the function, which must still return a value; `get` then
  // waits for `f` to end.
  EXPECT_EQ(future.wait_for(kBound), std::future_status::ready);
  return future.get();
}

class DNSResolverLookup : public ::testing::Test {
protected:
  // Each test gets a new fixture, so its query counts start from zero.
  FakeDnsServer fake;
  Exchange exchange = realExchange;
};

TEST_F(DNSResolverLookup, AnswersAAndAaaaWithSmallestTtl) {
  fake.addAddress("site.test", FakeDnsServer::kTypeA, "192.0.2.10", 120);
  fake.addAddress("site.test", FakeDnsServer::kTypeA, "192.0.2.11", 60);
  fake.addAddress("site.test", FakeDnsServer::kTypeAAAA, "2001:db8::10", 300);
  // The capitals and the final dot check that the name is made canonical before it is asked.
  const Answer answer = lookup("Site.Test.", {serverOf(fake)}, after(2), false, exchange);
  EXPECT_EQ(answer.ips, (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "2001:db8::10"}));
  EXPECT_TRUE(answer.complete);
  EXPECT_TRUE(answer.responded);
  // The smallest of 120, 60 and 300, taken over both families.
  EXPECT_EQ(answer.ttl, 60u);
  EXPECT_EQ(fake.queryCount("site.test", FakeDnsServer::kTypeA, Protocol::udp), 1u);
}

TEST_F(DNSResolverLookup, EmptyAaaaIsStillComplete) {
  fake.addAddress("v4only.test", FakeDnsServer::kTypeA, "192.0.2.1", 30);
  // An empty reply that isn't NXDOMAIN still answers the family. It brings no addresses, so the
  // TTL comes from the A half alone.
  fake.setReply("v4only.test", FakeDnsServer::kTypeAAAA, Reply::of({}));
  const Answer answer = lookup("v4only.test", {serverOf(fake)}, after(2), false, exchange);
  EXPECT_EQ(answer.ips, std::vector<std::string>{"192.0.2.1"});
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.ttl, 30u);
}

TEST_F(DNSResolverLookup, FollowsCnameChains) {
  // In one reply: the chain and the target's records.
  fake.setReply("www.test", FakeDnsServer::kTypeA,
                Reply::of({{"www.test", FakeDnsServer::kTypeCNAME, "edge.test", 50},
                           {"edge.test", FakeDnsServer::kTypeA, "192.0.2.20", 500}}));
  // Only the CNAME: the client asks for the target on the same server.
  fake.setReply("www.test", FakeDnsServer::kTypeAAAA,
                Reply::of({{"www.test", FakeDnsServer::kTypeCNAME, "edge6.test", 40}}));
  fake.addAddress("edge6.test", FakeDnsServer::kTypeAAAA, "2001:db8::20", 400);
  const Answer answer = lookup("www.test", {serverOf(fake)}, after(2), false, exchange);
  EXPECT_EQ(answer.ips, (std::vector<std::string>{"192.0.2.20", "2001:db8::20"}));
  EXPECT_TRUE(answer.complete);
  // The AAAA half keeps 40 from the CNAME reply although the target's own record allows 400, and
  // 40 is also below both TTLs of the A reply.
  EXPECT_EQ(answer.ttl, 40u);
  // The A reply already held the target's address, so no second query was due; the AAAA reply
  // below lacked it and cost one more.
  EXPECT_EQ(fake.queryCount("edge.test", FakeDnsServer::kTypeA, Protocol::udp), 0u);
  EXPECT_EQ(fake.queryCount("edge6.test", FakeDnsServer::kTypeAAAA, Protocol::udp), 1u);
}

TEST_F(DNSResolverLookup, CnameLoopAcrossQueriesFails) {
  // Either reply is fine by itself. The loop shows only because names are remembered from one
  // query to the next.
  fake.setReply("x.test", FakeDnsServer::kTypeA,
                Reply::of({{"x.test", FakeDnsServer::kTypeCNAME, "y.test"}}));
  fake.setReply("y.test", FakeDnsServer::kTypeA,
                Reply::of({{"y.test", FakeDnsServer::kTypeCNAME, "x.test"}}));
  const auto family = lookupFamilyWithTTL("x.test", kTypeA, serverOf(fake), after(2), exchange);
  EXPECT_EQ(family.result, FamilyResult::failed());
}

TEST_F(DNSResolverLookup, TruncatedUdpFallsBackToTcp) {
  Reply reply = Reply::of({{"big.test", FakeDnsServer::kTypeA, "192.0.2.30"}});
  // The UDP reply only tells the client to come back over TCP, where the full one waits: one query
  // on each transport.
  reply.truncateOverUdp = true;
  fake.setReply("big.test", FakeDnsServer::kTypeA, reply);
  const auto family = lookupFamilyWithTTL("big.test", kTypeA, serverOf(fake), after(2), exchange);
  EXPECT_EQ(family.result, FamilyResult::answered({"192.0.2.30"}, false));
  EXPECT_EQ(fake.queryCount("big.test", FakeDnsServer::kTypeA, Protocol::udp), 1u);
  EXPECT_EQ(fake.queryCount("big.test", FakeDnsServer::kTypeA, Protocol::tcp), 1u);
}

TEST_F(DNSResolverLookup, TruncatedOverTcpTooFailsTheFamily) {
  std::vector<WireProtocol> asked;
  // Echoes the question back as a reply with TC set and no records.
  const Exchange truncating = [&asked](const Bytes &query, const DNSServer &, WireProtocol proto,
                                       double) -> std::optional<Bytes> {
    // Needs no lock: `lookupFamilyWithTTL` calls the exchange on the calling thread.
    asked.push_back(proto);
    Bytes reply = query;
    // The id and question stay as they were sent, so the reply is accepted as one to this query
    // and fails for its truncation alone.
    reply[2] |= 0x82; // QR and TC
    return reply;
  };
  const auto family = lookupFamilyWithTTL("big.test", kTypeA, serverOf(fake), after(2), truncating);
  EXPECT_EQ(family.result, FamilyResult::failed());
  EXPECT_EQ(asked, (std::vector<WireProtocol>{WireProtocol::udp, WireProtocol::tcp}));
}

TEST_F(DNSResolverLookup, CachedFamiliesAreNotAskedAgainUntilTheirTtlEnds) {
  // This clock drives the cache only. The lookup deadlines run on the real one, so the jumps below
  // don't touch them.
  double now = 0;
  DNSAnswerCache cache([&now] { return now; });
  fake.addAddress("site.test", FakeDnsServer::kTypeA, "192.0.2.10", 60);
  fake.addAddress("site.test", FakeDnsServer::kTypeAAAA, "2001:db8::10", 600);
  auto queries = [&](std::uint16_t type) {
    return fake.queryCount("site.test", type, Protocol::udp);
  };
  const Answer first = lookup("site.test", {serverOf(fake)}, after(2), false, exchange, &cache);
  EXPECT_EQ(first.ips, (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));

  now = 59;
  const Answer cached = lookup("site.test", {serverOf(fake)}, after(2), false, exchange, &cache);
  EXPECT_EQ(cached.ips, first.ips);
  EXPECT_TRUE(cached.complete);
  // At 59 s the A answer has 1 s left and the AAAA answer 541; the smaller one is reported.
  EXPECT_EQ(cached.ttl, 1u);
  EXPECT_EQ(queries(FakeDnsServer::kTypeA), 1u);
  EXPECT_EQ(queries(FakeDnsServer::kTypeAAAA), 1u);

  now = 61; // only the A answer has expired
  const Answer renewed = lookup("site.test", {serverOf(fake)}, after(2), false, exchange, &cache);
  EXPECT_EQ(renewed.ips, first.ips);
  EXPECT_TRUE(renewed.complete);
  // One more A query, while the AAAA answer, with 539 s left, still comes from the cache.
  EXPECT_EQ(queries(FakeDnsServer::kTypeA), 2u);
  EXPECT_EQ(queries(FakeDnsServer::kTypeAAAA), 1u);
}

TEST_F(DNSResolverLookup, NxdomainRespondsAndStopsTheWalk) {
  FakeDnsServer second;
  // The second server does have an address, so a walk that went on past NXDOMAIN would show in
  // `ips` as well as in the query count.
  second.addAddress("gone.test", FakeDnsServer::kTypeA, "192.0.2.40");
  const Answer answer =
      lookup("gone.test", {serverOf(fake), serverOf(second)}, after(2), false, exchange);
  EXPECT_TRUE(answer.responded);
  EXPECT_FALSE(answer.complete);
  EXPECT_TRUE(answer.ips.empty());
  EXPECT_EQ(second.totalQueries(), 0u);
}

TEST_F(DNSResolverLookup, BadRepliesMoveOnToTheNextServer) {
  FakeDnsServer good;
  good.addAddress("ok.test", FakeDnsServer::kTypeA, "192.0.2.50");
  good.setReply("ok.test", FakeDnsServer::kTypeAAAA, Reply::of({}));
  // Garbage and a wrong id both fail validation. With both families failed there is nothing to
  // merge, so the lookup moves on to `good`.
  for (const auto behaviour :
       {FakeDnsServer::Behaviour::garbage, FakeDnsServer::Behaviour::wrongId}) {
    fake.setOverride(behaviour);
    const Answer answer =
        lookup("ok.test", {serverOf(fake), serverOf(good)}, after(2), false, exchange);
    EXPECT_EQ(answer.ips, std::vector<std::string>{"192.0.2.50"});
    EXPECT_TRUE(answer.complete);
  }
}

TEST_F(DNSResolverLookup, SilentServerStopsAtTheExchangeDeadline) {
  fake.setOverride(FakeDnsServer::Behaviour::silent);
  const Bytes query = *buildQuery(1, "quiet.test", kTypeA);
  for (const auto proto : {WireProtocol::udp, WireProtocol::tcp}) {
    // Each transport has to give up by itself after 0.2 s, well inside the 5 s bound, and report
    // an empty reply.
    const auto reply = withinBound([&] { return realExchange(query, serverOf(fake), proto, 0.2); });
    EXPECT_FALSE(reply);
  }
}

TEST_F(DNSResolverLookup, DeadServersEndTheLookupAtItsDeadline) {
  fake.setOverride(FakeDnsServer::Behaviour::silent);
  const Answer answer = withinBound([&] {
    // The same silent server is listed twice. Fair share gives the first try about 0.1 s and the
    // second what remains.
    return lookup("quiet.test", {serverOf(fake), serverOf(fake)}, after(0.2), true, exchange);
  });
  EXPECT_EQ(answer, Answer::unanswered());
  EXPECT_EQ(fake.queryCount("quiet.test", FakeDnsServer::kTypeA, Protocol::tcp), 0u)
      << "a silent server is not retried over TCP";
}

TEST(DNSResolverTimeouts, EachExchangeIsCappedAndFairShareSplitsTheTime) {
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> seen;
  const Exchange recording = [&](const Bytes &query, const DNSServer &server, WireProtocol,
                                 double timeout) -> std::optional<Bytes> {
    // The AAAA half calls this from a worker thread while the A half calls it from the test's own.
    std::lock_guard lock(mutex);
    // A query ends with two bytes of type and two of class, so the third byte from the end is the
    // low byte of the type.
    if (query[query.size() - 3] == kTypeA) { // the A half, on the calling thread
      seen.emplace_back(server.address, timeout);
    }
    // No reply fails the server at once, so all three are visited and hardly any time is spent.
    return std::nullopt;
  };
  const std::vector<DNSServer> servers{
      {"192.0.2.1", 53, {}}, {"192.0.2.2", 53, {}}, {"192.0.2.3", 53, {}}};

  lookup("n.test", servers, after(3.0), true, recording);
  ASSERT_EQ(seen.size(), 3u);
  // 3 s over three servers; the tolerance covers the time that passes before the deadline is read.
  EXPECT_NEAR(seen[0].second, 1.0, 0.1);

  // No worker can still be recording: a lookup waits for its AAAA half before it returns.
  seen.clear();
  lookup("n.test", servers, after(3.0), false, recording);
  ASSERT_EQ(seen.size(), 3u);
  // The full 3 s is offered and cut to the cap. The cap itself is passed on, so the comparison can
  // be exact.
  EXPECT_DOUBLE_EQ(seen[0].second, kMaxExchangeSeconds);
}

// Whether asking again could tell more: only a family left without a valid
// reply leaves the answer unsettled; a name that does not exist is settled.
TEST_F(DNSResolverLookup, AnAnswerIsSettledOnlyWhenEveryFamilyGotAValidReply) {
  struct Case {
    std::string name;
    Reply a;
    Reply aaaa;
    bool complete;
    bool settled;
  };
  // NXDOMAIN twice is settled but not complete, while one silent family spoils both. The cases
  // with a silent half last until their 0.5 s deadline.
  const std::vector<Case> cases = {
      {"both.test", Reply::of({{"both.test", FakeDnsServer::kTypeA, "192.0.2.1", 60}}),
       Reply::of({}), true, true},
      {"nx.test", Reply::nxdomain(), Reply::nxdomain(), false, true},
      {"half.test", Reply::of({{"half.test", FakeDnsServer::kTypeA, "192.0.2.2", 60}}),
       Reply::silent(), false, false},
      {"none.test", Reply::silent(), Reply::silent(), false, false},
  };
  for (const auto &c : cases) {
    fake.setReply(c.name, FakeDnsServer::kTypeA, c.a);
    fake.setReply(c.name, FakeDnsServer::kTypeAAAA, c.aaaa);
    const Answer answer =
        withinBound([&] { return lookup(c.name, {serverOf(fake)}, after(0.5), false, exchange); });
    EXPECT_EQ(answer.complete, c.complete) << c.name;
    EXPECT_EQ(answer.settled, c.settled) << c.name;
  }
  // Both are empty answers that no server responded to; `settled` is what tells them apart.
  EXPECT_TRUE(Answer::notAsked().settled);
  EXPECT_FALSE(Answer::unanswered().settled);
}

// The sockets kept from the start carry queries without a new port, each
// lent to one exchange at a time and given back: more exchanges at once than
// sockets kept wait for one and are all answered.
TEST_F(DNSResolverLookup, KeptSocketsCarryQueriesOneExchangeEachAndComeBack) {
  const std::size_t kept = keepUdpSockets();
  // The count covers both address families, so it may be higher where IPv6 sockets could be bound.
  ASSERT_GE(kept, kKeptSocketsPerFamily) << "IPv4 sockets at least";
  EXPECT_EQ(keepUdpSockets(), kept) << "a second call keeps no more";
  fake.addAddress("kept.test", FakeDnsServer::kTypeA, "192.0.2.20", 60);
  std::vector<std::future<bool>> answered;
  // 24 exchanges share 8 IPv4 sockets, so some have to wait. Each has its own id, so validation
  // also shows that no exchange got another's reply.
  for (std::uint16_t id = 1; id <= 3 * kKeptSocketsPerFamily; ++id) {
    // `id` is copied because the loop goes on changing it.
    answered.push_back(std::async(std::launch::async, [&, id] {
      const Bytes query = *buildQuery(id, "kept.test", kTypeA);
      const auto reply = exchangeOverKeptSocket(query, serverOf(fake), 3.0);
      return reply &&
             validateMessage(*reply, id, "kept.test", kTypeA).kind == Validated::Kind::answer;
    }));
  }
  for (auto &one : answered) {
    EXPECT_TRUE(withinBound([&] { return one.get(); }));
  }
}

// A reply that came too late for its exchange waits on the kept socket; the
// next exchange over that socket takes it for nothing, only the reply to its
// own query.
TEST(DNSResolverKeptSockets, ALateReplyIsNotTakenForTheNextQuerysAnswer) {
  ASSERT_GT(keepUdpSockets(), 0u);
  // A bare socket replaces the scripted server here, because the test must hold replies back and
  // see which port each query came from.
  const files::Descriptor server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // The port was left at 0 for the system to choose, so it has to be read back.
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
  const DNSServer dnsServer{"127.0.0.1", ntohs(address.sin_port), std::nullopt};
  // Each query's own bytes sent back are a reply its id and question match.
  const auto receive = [&] {
    // The sender's address is kept with the query: it is where the reply goes, and its port
    // identifies the kept socket.
    std::pair<Bytes, sockaddr_in> got{Bytes(512), {}};
    socklen_t fromLength = sizeof got.second;
    const ssize_t n = ::recvfrom(server.get(), got.first.data(), got.first.size(), 0,
                                 reinterpret_cast<sockaddr *>(&got.second), &fromLength);
    got.first.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    got.first[2] |= 0x80; // QR: a response
    return got;
  };
  const auto send = [&](const std::pair<Bytes, sockaddr_in> &to) {
    ::sendto(server.get(), to.first.data(), to.first.size(), 0,
             reinterpret_cast<const sockaddr *>(&to.second), sizeof to.second);
  };

  const Bytes late = *buildQuery(7, "late.test", kTypeA);
  // Nobody has read the query yet, so the exchange times out. The query stays in the server
  // socket's buffer, where `receive` finds it next.
  EXPECT_FALSE(withinBound([&] { return exchangeOverKeptSocket(late, dnsServer, 0.1); }));
  const auto lateQuery = receive();
  send(lateQuery); // now queued on the kept socket, which is given back
  // The sockets are lent in turn: the late one comes round again.
  bool cameRound = false;
  // Up to 16 exchanges, two turns of the 8 IPv4 sockets. The ids start at 8, so none equals the
  // late reply's 7.
  for (std::uint16_t id = 8; id < 8 + 2 * kKeptSocketsPerFamily && !cameRound; ++id) {
    const Bytes next = *buildQuery(id, "next.test", kTypeA);
    // The exchange runs on another thread because this one has to play the server meanwhile.
    auto answer = std::async(std::launch::async,
                             [&] { return exchangeOverKeptSocket(next, dnsServer, 3.0); });
    const auto nextQuery = receive();
    // The same source port means the same socket, since each kept socket has a port of its own.
    cameRound = nextQuery.second.sin_port == lateQuery.second.sin_port;
    if (cameRound) {
      send(lateQuery); // and once more, to the socket while it waits
    }
    // Sent after the stale copy, so the exchange has to pass over the late replies before it
    // reaches its own.
    send(nextQuery);
    const auto reply = withinBound([&] { return answer.get(); });
    ASSERT_TRUE(reply);
    // `receive` set the response bit in its copy, so these are exactly the bytes sent back.
    EXPECT_EQ(*reply, nextQuery.first);
  }
  // Without this check the test could pass without the stale reply ever meeting a new exchange.
  EXPECT_TRUE(cameRound) << "the late reply's socket was never lent again";
}

// Each kept socket keeps its port between its exchanges: letting go of the
// server gives no port back to the pool, so no account can take it and
// leave the socket without one in the next shortage.
TEST_F(DNSResolverLookup, KeptSocketsKeepTheirPortsBetweenExchanges) {
  ASSERT_GT(keepUdpSockets(), 0u);
  fake.addAddress("kept.test", FakeDnsServer::kTypeA, "192.0.2.20", 60);
  // The exchanges run one after another, 16 in all, so sockets are given back and lent again.
  for (std::uint16_t id = 1; id <= 2 * kKeptSocketsPerFamily; ++id) {
    const Bytes query = *buildQuery(id, "kept.test", kTypeA);
    ASSERT_TRUE(withinBound([&] { return exchangeOverKeptSocket(query, serverOf(fake), 3.0); }));
  }
  const auto ports = fake.clientPorts();
  ASSERT_FALSE(ports.empty());
  // At most 8 ports for 16 exchanges: ports were used again, not taken afresh for each query.
  EXPECT_LE(ports.size(), kKeptSocketsPerFamily);
  for (const std::uint16_t port : ports) {
    // A new socket tries to bind each port seen. The address is left at zero, the wildcard, so the
    // bind must fail while a kept socket still holds that port.
    const files::Descriptor other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    EXPECT_NE(::bind(other.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any), 0)
        << "port " << port << " was given back after its exchange";
  }
}

} // namespace
} // namespace qm
