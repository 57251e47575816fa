#include "daemon/dns/DNSResolver.h"

#include "daemon/dns/DNSAnswerCache.h"

#include "support/FakeDnsServer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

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
  EXPECT_EQ(future.wait_for(kBound), std::future_status::ready);
  return future.get();
}

class DNSResolverLookup : public ::testing::Test {
protected:
  FakeDnsServer fake;
  Exchange exchange = realExchange;
};

TEST_F(DNSResolverLookup, AnswersAAndAaaaWithSmallestTtl) {
  fake.addAddress("site.test", FakeDnsServer::kTypeA, "192.0.2.10", 120);
  fake.addAddress("site.test", FakeDnsServer::kTypeA, "192.0.2.11", 60);
  fake.addAddress("site.test", FakeDnsServer::kTypeAAAA, "2001:db8::10", 300);
  const Answer answer = lookup("Site.Test.", {serverOf(fake)}, after(2), false, exchange);
  EXPECT_EQ(answer.ips, (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "2001:db8::10"}));
  EXPECT_TRUE(answer.complete);
  EXPECT_TRUE(answer.responded);
  EXPECT_EQ(answer.ttl, 60u);
  EXPECT_EQ(fake.queryCount("site.test", FakeDnsServer::kTypeA, Protocol::udp), 1u);
}

TEST_F(DNSResolverLookup, EmptyAaaaIsStillComplete) {
  fake.addAddress("v4only.test", FakeDnsServer::kTypeA, "192.0.2.1", 30);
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
  EXPECT_EQ(answer.ttl, 40u);
  EXPECT_EQ(fake.queryCount("edge.test", FakeDnsServer::kTypeA, Protocol::udp), 0u);
  EXPECT_EQ(fake.queryCount("edge6.test", FakeDnsServer::kTypeAAAA, Protocol::udp), 1u);
}

TEST_F(DNSResolverLookup, CnameLoopAcrossQueriesFails) {
  fake.setReply("x.test", FakeDnsServer::kTypeA,
                Reply::of({{"x.test", FakeDnsServer::kTypeCNAME, "y.test"}}));
  fake.setReply("y.test", FakeDnsServer::kTypeA,
                Reply::of({{"y.test", FakeDnsServer::kTypeCNAME, "x.test"}}));
  const auto family = lookupFamilyWithTTL("x.test", kTypeA, serverOf(fake), after(2), exchange);
  EXPECT_EQ(family.result, FamilyResult::failed());
}

TEST_F(DNSResolverLookup, TruncatedUdpFallsBackToTcp) {
  Reply reply = Reply::of({{"big.test", FakeDnsServer::kTypeA, "192.0.2.30"}});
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
    asked.push_back(proto);
    Bytes reply = query;
    reply[2] |= 0x82; // QR and TC
    return reply;
  };
  const auto family = lookupFamilyWithTTL("big.test", kTypeA, serverOf(fake), after(2), truncating);
  EXPECT_EQ(family.result, FamilyResult::failed());
  EXPECT_EQ(asked, (std::vector<WireProtocol>{WireProtocol::udp, WireProtocol::tcp}));
}

TEST_F(DNSResolverLookup, CachedFamiliesAreNotAskedAgainUntilTheirTtlEnds) {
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
  EXPECT_EQ(cached.ttl, 1u);
  EXPECT_EQ(queries(FakeDnsServer::kTypeA), 1u);
  EXPECT_EQ(queries(FakeDnsServer::kTypeAAAA), 1u);

  now = 61; // only the A answer has expired
  const Answer renewed = lookup("site.test", {serverOf(fake)}, after(2), false, exchange, &cache);
  EXPECT_EQ(renewed.ips, first.ips);
  EXPECT_TRUE(renewed.complete);
  EXPECT_EQ(queries(FakeDnsServer::kTypeA), 2u);
  EXPECT_EQ(queries(FakeDnsServer::kTypeAAAA), 1u);
}

TEST_F(DNSResolverLookup, NxdomainRespondsAndStopsTheWalk) {
  FakeDnsServer second;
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
    const auto reply = withinBound([&] { return realExchange(query, serverOf(fake), proto, 0.2); });
    EXPECT_FALSE(reply);
  }
}

TEST_F(DNSResolverLookup, DeadServersEndTheLookupAtItsDeadline) {
  fake.setOverride(FakeDnsServer::Behaviour::silent);
  const Answer answer = withinBound([&] {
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
    std::lock_guard lock(mutex);
    if (query[query.size() - 3] == kTypeA) { // the A half, on the calling thread
      seen.emplace_back(server.address, timeout);
    }
    return std::nullopt;
  };
  const std::vector<DNSServer> servers{
      {"192.0.2.1", 53, {}}, {"192.0.2.2", 53, {}}, {"192.0.2.3", 53, {}}};

  lookup("n.test", servers, after(3.0), true, recording);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NEAR(seen[0].second, 1.0, 0.1);

  seen.clear();
  lookup("n.test", servers, after(3.0), false, recording);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_DOUBLE_EQ(seen[0].second, kMaxExchangeSeconds);
}

} // namespace
} // namespace qm
