/*
 * Tests the discovery against made-up resolvers and routers, with no network. A lambda stands in
 * for the resolver and mostly builds its reply from the query it is handed, so id and question
 * match unless a case spoils them. The tests then look at three things: the prefixes in the shared
 * set, the lines logged, and the delay discover() returns. Time matters only in the flood test,
 * which moves its own clock.
 */
#include "content-filter/Nat64PrefixDiscovery.h"

#include "base/dns/DnsQuery.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm {
namespace {

// The resolver's reply to `query`: its question, then an AAAA record for
// each address (owned by the question's name) with `ttl`.
dns::Bytes replyTo(dns::ByteView query, const std::vector<std::string> &addresses,
                   std::uint32_t ttl) {
  // Starting from the query's bytes keeps its id and question. The records are appended at the
  // end, so the question must be the query's last part.
  dns::Bytes reply(query.begin(), query.end());
  // These flag bytes mark a response with recursion desired and available and no error code.
  reply[2] = 0x81;
  reply[3] = 0x80;
  // Only the low byte of the answer count is set, so a reply can hold at most 255 addresses.
  reply[7] = static_cast<std::uint8_t>(addresses.size());
  for (const std::string &address : addresses) {
    const auto bytes = *net::parseIPv6(address);
    // The record's fixed part: a compression pointer to offset 12, where the question's name
    // starts right after the header, then type 28 (AAAA), class 1 (IN), the TTL with its high byte
    // first, and a data length of 16.
    const std::uint8_t head[] = {0xC0,
                                 0x0C,
                                 0,
                                 28,
                                 0,
                                 1,
                                 static_cast<std::uint8_t>(ttl >> 24),
                                 static_cast<std::uint8_t>(ttl >> 16),
                                 static_cast<std::uint8_t>(ttl >> 8),
                                 static_cast<std::uint8_t>(ttl),
                                 0,
                                 16};
    reply.insert(reply.end(), std::begin(head), std::end(head));
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  }
  return reply;
}

// fe80::<n> on link 2.
net::Nat64Prefixes::Router router(std::uint8_t n) {
  // The bytes not named are zero. The number shows up in hexadecimal in the logged text, so
  // router(66) reads fe80::42.
  net::IPv6Bytes address{0xfe, 0x80};
  address[15] = n;
  return {2, address};
}

// Keeps the set's own order, which the tests rely on when they compare whole lists or look at the
// last entry.
std::vector<std::string> texts(const net::Nat64Prefixes &prefixes) {
  std::vector<std::string> out;
  for (const auto &prefix : prefixes.all()) {
    out.push_back(prefix.text());
  }
  return out;
}

// Runs one table of resolver behaviours, each with a fresh set and log, and checks the prefixes
// found, the lines and the next delay together. A failure prints the case's name.
TEST(Nat64PrefixDiscovery, TheResolversIPv4OnlyAnswerAddsItsPrefixesOnly) {
  struct Case {
    const char *name;
    // What the resolver does with the query.
    std::function<std::optional<dns::Bytes>(dns::ByteView)> resolver;
    std::vector<std::string> found;
    double nextAskSeconds;
  };
  const Case cases[] = {
      {"a /96 and a /48 prefix",
       [](dns::ByteView query) {
         return replyTo(query, {"2001:db8:64::192.0.0.170", "2001:db8:1:c000:0:ab00::"}, 1800);
       },
       {"2001:db8:64::/96", "2001:db8:1::/48"},
       1800},
      {"a short TTL is asked again after a minute",
       [](dns::ByteView query) { return replyTo(query, {"2001:db8:64::c000:ab"}, 5); },
       {"2001:db8:64::/96"},
       60},
      {"a long one within the hour",
       [](dns::ByteView query) { return replyTo(query, {"2001:db8:64::c000:ab"}, 86400); },
       {"2001:db8:64::/96"},
       3600},
      {"no DNS64: no prefix", [](dns::ByteView query) { return replyTo(query, {}, 300); }, {}, 600},
      {"addresses that embed neither well-known address",
       [](dns::ByteView query) { return replyTo(query, {"2001:db8:64::1"}, 300); },
       {},
       300},
      {"a reply to another query teaches nothing",
       [](dns::ByteView query) {
         auto reply = replyTo(query, {"2001:db8:64::c000:aa"}, 300);
         // Flips one bit of the id, 0x4242 to 0x4243. The reply is otherwise good, so the expected
         // 60 seconds, not its TTL of 300, shows that it was rejected as a whole.
         reply[1] ^= 1;
         return reply;
       },
       {},
       60},
      {"garbage",
       [](dns::ByteView) {
         // Three bytes are shorter than the 12-byte DNS header.
         return dns::Bytes{1, 2, 3};
       },
       {},
       60},
      {"no reply", [](dns::ByteView) { return std::nullopt; }, {}, 60},
  };
  for (const Case &c : cases) {
    auto prefixes = std::make_shared<net::Nat64Prefixes>();
    std::vector<std::string> lines;
    Nat64PrefixDiscovery discovery(
        {c.resolver,
         prefixes,
         FilterLog{[&](FilterLog::Level, std::string_view line) { lines.emplace_back(line); }},
         [] { return std::uint16_t{0x4242}; },
         {}});
    EXPECT_EQ(discovery.discover(), c.nextAskSeconds) << c.name;
    // The set holds these two prefixes before anything is discovered, so they come first in the
    // expected list and log no line.
    std::vector<std::string> expected{"64:ff9b::/96", "64:ff9b:1::/48"};
    expected.insert(expected.end(), c.found.begin(), c.found.end());
    EXPECT_EQ(texts(*prefixes), expected) << c.name;
    EXPECT_EQ(lines.size(), c.found.size()) << c.name;
    // Asked again, the same answer adds and logs nothing more.
    discovery.discover();
    EXPECT_EQ(texts(*prefixes), expected) << c.name;
    EXPECT_EQ(lines.size(), c.found.size()) << c.name;
  }
}

TEST(Nat64PrefixDiscovery, AsksForTheAAAARecordsOfIPv4Only) {
  dns::Bytes asked;
  Nat64PrefixDiscovery discovery({[&](dns::ByteView query) {
                                    asked.assign(query.begin(), query.end());
                                    // Returning no reply ends discover() right after the query was
                                    // captured, which is all this test needs.
                                    return std::optional<dns::Bytes>{};
                                  },
                                  std::make_shared<net::Nat64Prefixes>(),
                                  {},
                                  [] { return std::uint16_t{0x0102}; },
                                  {}});
  discovery.discover();
  // The name is spelled out here rather than taken from net::ipv4OnlyName, so a change to that
  // constant fails the test.
  EXPECT_EQ(asked, *dns::buildQuery(0x0102, "ipv4only.arpa", dns::kTypeAAAA));
}

TEST(Nat64PrefixDiscovery, ARoutersPrefixIsAddedAndLoggedOnce) {
  auto prefixes = std::make_shared<net::Nat64Prefixes>();
  std::vector<std::string> lines;
  // Neither the resolver callback nor the id source is set: announced() uses neither of them.
  Nat64PrefixDiscovery discovery(
      {{},
       prefixes,
       FilterLog{[&](FilterLog::Level, std::string_view line) { lines.emplace_back(line); }},
       {},
       {}});
  const auto prefix = *net::Nat64Prefix::of(*net::parseIPv6("2001:db8:64::"), 96);
  discovery.announced(prefix, router(1));
  discovery.announced(prefix, router(1));
  // The same prefix from a second router is not new to the set either, so it must not add a line.
  discovery.announced(prefix, router(2));
  EXPECT_EQ(texts(*prefixes).back(), "2001:db8:64::/96");
  EXPECT_EQ(lines, std::vector<std::string>{"NAT64 prefix 2001:db8:64::/96 found (announced by the "
                                            "router fe80::1 on link 2): its addresses are judged "
                                            "as the IPv4 addresses they embed"});
}

// Another host on the link announces 80 fresh prefixes in each of 2,000
// advertisements: the router's prefix stays judged, the few that fit the
// host's own bound are each named once, the refusals add one line a minute
// with their count, and a router heard after the flood still has its room.
TEST(Nat64PrefixDiscovery, AFloodOfAnnouncedPrefixesKeepsTheRoutersAndAddsAFewLines) {
  auto prefixes = std::make_shared<net::Nat64Prefixes>();
  std::vector<std::string> lines;
  // The log's clock reads this variable by reference, so the test decides when a minute has
  // passed.
  double now = 100;
  Nat64PrefixDiscovery discovery(
      {{},
       prefixes,
       FilterLog{[&](FilterLog::Level, std::string_view line) { lines.emplace_back(line); }},
       {},
       [&] { return now; }});
  const auto routers = *net::Nat64Prefix::of(*net::parseIPv6("2001:db8:100::"), 96);
  discovery.announced(routers, router(1));
  for (int advertisement = 0; advertisement < 2000; ++advertisement) {
    for (int option = 0; option < 80; ++option) {
      // Puts both counters into the upper 64 bits so that no prefix repeats: advertisement 300
      // (0x012c) with option 5 gives 2001:db8:201:2c05::/96. The 0x02 byte keeps them apart from
      // the router's 2001:db8:100::/96.
      net::IPv6Bytes bytes{0x20,
                           0x01,
                           0x0d,
                           0xb8,
                           0x02,
                           static_cast<std::uint8_t>(advertisement >> 8),
                           static_cast<std::uint8_t>(advertisement),
                           static_cast<std::uint8_t>(option)};
      discovery.announced(*net::Nat64Prefix::of(bytes, 96), router(66));
    }
    // The 2,000 steps add up to about two seconds, so the whole flood falls within one minute of
    // the refusal log.
    now += 0.001;
  }
  EXPECT_FALSE(prefixes->embeddedIPv4s("2001:db8:100::c633:6414").empty());
  // Two prefixes present from the start, one from router(1), and the flooding host's full bound.
  EXPECT_EQ(prefixes->all().size(), 2 + 1 + net::Nat64Prefixes::maxFound);
  // One found line for router(1), one for each prefix that fitted the host's bound, and a single
  // refusal line for all the rest.
  ASSERT_EQ(lines.size(), 1 + net::Nat64Prefixes::maxFound + 1);
  EXPECT_EQ(
      lines.front().rfind(
          "NAT64 prefix 2001:db8:100::/96 found (announced by the router fe80::1 on link 2)", 0),
      0u);
  // The 8 is net::Nat64Prefixes::maxFound written out, so this text has to change along with that
  // bound.
  EXPECT_NE(lines.back().find(" refused (announced by the router fe80::42 on link 2): 8 from "
                              "this router are judged already"),
            std::string::npos)
      << lines.back();
  // Once the minute is over, the next refusal is logged again and carries the count of those held
  // back.
  now += 60;
  discovery.announced(*net::Nat64Prefix::of(*net::parseIPv6("2001:db8:300::"), 96), router(66));
  ASSERT_EQ(lines.size(), 1 + net::Nat64Prefixes::maxFound + 2);
  EXPECT_NE(lines.back().find("more from routers since the last such line, counted, not logged"),
            std::string::npos)
      << lines.back();
  const auto late = *net::Nat64Prefix::of(*net::parseIPv6("2001:db8:400::"), 96);
  // router(3) has announced nothing before, so the bound used up by router(66) does not touch it,
  // and its prefix lands last in the set.
  discovery.announced(late, router(3));
  EXPECT_EQ(texts(*prefixes).back(), "2001:db8:400::/96");
}

} // namespace
} // namespace qm
