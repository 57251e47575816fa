/*
 * Feeds replies built by FakeDnsServer to a HostNameLearner and reads back what it holds through
 * lookup, size and nameCount. Time is a plain argument, so a test can step to the very second a
 * name lapses without waiting. A lookup is not a passive check: it drops expired names and marks
 * the address as used, so the order of lookups and the times given to them are part of each test.
 */
#include "content-filter/dns-learning/HostNameLearner.h"

#include "support/FakeDnsServer.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using fakes::FakeDnsServer;
using Names = std::vector<std::string>;
constexpr std::uint64_t second = 1'000'000'000ULL;
// Derived from the learner's own minimum, so the expiry checks follow if that changes.
constexpr std::uint64_t floorSeconds = HostNameLearner::minimumLifetimeNs / second;

std::vector<std::uint8_t> answer(const std::string &name,
                                 std::vector<FakeDnsServer::Record> records,
                                 std::uint16_t type = FakeDnsServer::kTypeA) {
  // The id is arbitrary: the learner takes it from the reply itself and has no query to match it
  // with.
  return FakeDnsServer::replyBytes(7, name, type, FakeDnsServer::Reply::of(std::move(records)));
}

// With the default TTL of 60 s the name is held for the minimum lifetime, as 60 s lies below it.
std::vector<std::uint8_t> simple(const std::string &name, const std::string &address,
                                 std::uint32_t ttl = 60) {
  return answer(name, {{name, FakeDnsServer::kTypeA, address, ttl}});
}

TEST(HostNameLearnerTest, NamesAddressesAfterEveryNameOnTheChain) {
  HostNameLearner learner;
  // The question is in mixed case while the expected names are lower case, so this also covers the
  // canonical form. The chain's smaller TTL decides: learnt at 100 s with 7200 s and 3600 s, both
  // names are held until 3700 s, which is why the lookup at 3699 s finds them and the one at 3700
  // s does not.
  EXPECT_EQ(
      learner.learn(
          answer("WWW.Shared.Example",
                 {{"www.shared.example", FakeDnsServer::kTypeCNAME, "cdn.blocked.example", 7200},
                  {"cdn.blocked.example", FakeDnsServer::kTypeA, "198.51.100.20", 3600}}),
          100 * second),
      1u);
  // The name asked for first; an answer's TTL above the floor is kept.
  const Names both{"www.shared.example", "cdn.blocked.example"};
  EXPECT_EQ(learner.lookup("198.51.100.20", 3699 * second), both);
  EXPECT_EQ(learner.lookup("198.51.100.20", 3700 * second), Names{});
  EXPECT_EQ(learner.lookup("198.51.100.21", 100 * second), Names{});

  learner.learn(answer("v6.example", {{"v6.example", FakeDnsServer::kTypeAAAA, "2001:db8::1", 0}},
                       FakeDnsServer::kTypeAAAA),
                100 * second);
  // Clients keep answers longer than a TTL of 0 says: the name is held for
  // the floor.
  EXPECT_EQ(learner.lookup("2001:db8::1", (100 + floorSeconds - 1) * second), Names{"v6.example"});
  EXPECT_EQ(learner.lookup("2001:db8::1", (100 + floorSeconds) * second), Names{});
}

// A client handed a mapped address connects over IPv4: the name is the
// IPv4 address's.
TEST(HostNameLearnerTest, LearnsAMappedAddressForTheAddressItMaps) {
  HostNameLearner learner;
  // One reply carries a mapped address and a plain IPv6 one, to show that only the first is
  // rewritten. It is filed under its dotted IPv4 form, the text a lookup for an IPv4 flow would
  // use.
  learner.learn(
      answer("a14.blocked.example",
             {{"a14.blocked.example", FakeDnsServer::kTypeAAAA, "::ffff:198.51.100.31", 60},
              {"a14.blocked.example", FakeDnsServer::kTypeAAAA, "2001:db8::31", 60}},
             FakeDnsServer::kTypeAAAA),
      0);
  EXPECT_EQ(learner.lookup("198.51.100.31", second), Names{"a14.blocked.example"});
  EXPECT_EQ(learner.lookup("2001:db8::31", second), Names{"a14.blocked.example"});
  // Two entries, not three: the mapped spelling gets none of its own.
  EXPECT_EQ(learner.size(), 2u);
}

// Filtering resolvers answer a blocked name with an address nobody can
// connect to: none is learnt, mapped or not, while the answer's other
// addresses are.
TEST(HostNameLearnerTest, NoAddressNobodyCanConnectToIsLearnt) {
  struct Case {
    const char *address;
    std::uint16_t type;
  };
  const auto a = FakeDnsServer::kTypeA;
  const auto aaaa = FakeDnsServer::kTypeAAAA;
  const Case cases[] = {
      {"0.0.0.0", a},
      {"0.255.255.255", a},
      {"127.0.0.1", a},
      {"127.0.0.53", a},
      {"169.254.169.254", a},
      {"224.0.0.1", a},
      {"239.255.255.250", a},
      {"240.0.0.1", a},
      {"255.255.255.255", a},
      {"::", aaaa},
      {"::1", aaaa},
      {"::198.51.100.20", aaaa},
      {"fe80::1", aaaa},
      {"ff02::1", aaaa},
      {"100::1", aaaa},
      {"::ffff:0.0.0.0", aaaa},
      {"::ffff:127.0.0.1", aaaa},
      {"::ffff:255.255.255.255", aaaa},
  };
  // Each address is tried twice on a fresh learner: alone, where nothing may be learnt, and then
  // beside a usable address, where exactly that one may be. The second answer shows that a bad
  // address is skipped without rejecting the whole reply.
  for (const Case &c : cases) {
    HostNameLearner learner;
    // Must be of the case's own family, as an A question is answered with IPv4 addresses and an
    // AAAA question with IPv6 ones.
    const std::string allowed = c.type == a ? "198.51.100.10" : "2001:db8:100::10";
    EXPECT_EQ(
        learner.learn(
            answer("blocked.example", {{"blocked.example", c.type, c.address, 60}}, c.type), 0),
        0u)
        << c.address;
    EXPECT_EQ(learner.size(), 0u) << c.address;
    EXPECT_EQ(learner.learn(answer("blocked.example",
                                   {{"blocked.example", c.type, c.address, 60},
                                    {"blocked.example", c.type, allowed, 60}},
                                   c.type),
                            0),
              1u)
        << c.address;
    EXPECT_EQ(learner.lookup(allowed, second), Names{"blocked.example"}) << c.address;
    EXPECT_EQ(learner.size(), 1u) << c.address;
    for (const std::string probe : {"0.0.0.0", "127.0.0.1", "::", "::1"}) {
      EXPECT_EQ(learner.lookup(probe, second), Names{}) << c.address << " " << probe;
    }
  }
}

TEST(HostNameLearnerTest, AnotherNameForTheAddressDoesNotRelabelIt) {
  HostNameLearner learner;
  // All three answers fall under the 600 s minimum. blocked.example would lapse at 600 s, but its
  // second answer at 20 s moves that to 620 s; shared.example, answered at 10 s, lapses at 610 s.
  // The last lookup, at 610 s, therefore finds only the former.
  learner.learn(simple("blocked.example", "198.51.100.20", 300), 0);
  learner.learn(simple("shared.example", "198.51.100.20", 0), 10 * second);
  learner.learn(simple("blocked.example", "198.51.100.20", 300), 20 * second);
  // Answered again: the name comes first and is counted once.
  EXPECT_EQ(learner.lookup("198.51.100.20", 30 * second),
            (Names{"blocked.example", "shared.example"}));
  EXPECT_EQ(learner.nameCount(), 2u);
  // Each name lapses on its own.
  EXPECT_EQ(learner.lookup("198.51.100.20", (10 + floorSeconds) * second),
            Names{"blocked.example"});
}

TEST(HostNameLearnerTest, IgnoresWhatIsNotAnAnswer) {
  HostNameLearner learner;
  auto query = simple("a.example", "192.0.2.1");
  // The top bit of the third header byte is the response flag; the rest of the message stays a
  // well-formed answer, so the flag alone must cause the refusal.
  query[2] &= 0x7F; // not a response
  const auto nxdomain = FakeDnsServer::replyBytes(7, "a.example", FakeDnsServer::kTypeA,
                                                  FakeDnsServer::Reply::nxdomain());
  // In turn: no bytes, fewer than a DNS header has, a message marked as a query, an error reply,
  // and a successful reply whose only record belongs to a name that was not asked for.
  const std::vector<std::vector<std::uint8_t>> ignored = {
      {},
      {1, 2, 3},
      query,
      nxdomain,
      answer("a.example", {{"other.example", FakeDnsServer::kTypeA, "192.0.2.1", 60}})};
  for (const auto &bytes : ignored) {
    EXPECT_EQ(learner.learn(bytes, 0), 0u);
  }
  EXPECT_EQ(learner.size(), 0u);
}

TEST(HostNameLearnerTest, BoundsGoByLeastRecentUseOfAnAddress) {
  struct Case {
    const char *name;
    std::size_t addresses;
    std::size_t names;
  };
  // Full in addresses, then full in names.
  for (const Case c : {Case{"addresses", 2, 100}, Case{"names", 100, 3}}) {
    HostNameLearner learner({.otherAddresses = c.addresses, .otherNames = c.names});
    learner.learn(answer("a.example", {{"a.example", FakeDnsServer::kTypeA, "192.0.2.1", 60},
                                       {"a.example", FakeDnsServer::kTypeA, "192.0.2.2", 60}}),
                  0);
    // In use: looked up after the other was learnt.
    EXPECT_EQ(learner.lookup("192.0.2.1", 0), Names{"a.example"}) << c.name;
    learner.learn(simple("b.example", "192.0.2.3"), 0);
    learner.learn(simple("c.example", "192.0.2.3"), 0);
    EXPECT_EQ(learner.lookup("192.0.2.2", 0), Names{}) << c.name;
    EXPECT_EQ(learner.lookup("192.0.2.1", 0), Names{"a.example"}) << c.name;
    EXPECT_EQ(learner.lookup("192.0.2.3", 0), (Names{"c.example", "b.example"})) << c.name;
    EXPECT_EQ(learner.size(), 2u) << c.name;
    EXPECT_EQ(learner.nameCount(), 3u) << c.name;
  }

  // One address keeps its most recently answered names up to its own bound.
  HostNameLearner learner;
  const std::size_t perAddress = HostNameLearner::Bounds{}.namesPerAddress;
  // Runs one past the bound: with 32 names per address, n0 to n32 are 33 answers, so n0 is pushed
  // out and n1 is the oldest left.
  for (std::size_t i = 0; i <= perAddress; ++i) {
    learner.learn(simple("n" + std::to_string(i) + ".example", "192.0.2.9"), 0);
  }
  const Names names = learner.lookup("192.0.2.9", 0);
  ASSERT_EQ(names.size(), perAddress);
  EXPECT_EQ(names.front(), "n32.example");
  EXPECT_EQ(names.back(), "n1.example");
}

// Names the rules act on are held apart from the others: however many other
// names a DNS server answers, for the same address or for others, they never
// push one out. Kept names have bounds of their own.
TEST(HostNameLearnerTest, KeptNamesAreNeverPushedOutByOthers) {
  using Answers = std::vector<std::pair<std::string, std::string>>;
  // pN.<zone> for N in [from, to), answered in that order...
  const auto many = [](const std::string &prefix, const std::string &zone, std::size_t from,
                       std::size_t to, const std::string &address) {
    Answers answers;
    for (std::size_t i = from; i < to; ++i) {
      answers.emplace_back(prefix + std::to_string(i) + "." + zone, address);
    }
    return answers;
  };
  // ...and as a lookup lists them, the most recent first.
  const auto latestFirst = [&](const std::string &prefix, const std::string &zone, std::size_t from,
                               std::size_t to) {
    Names names;
    for (const auto &answer : many(prefix, zone, from, to, "")) {
      // Inserting at the front turns answer order into lookup order.
      names.insert(names.begin(), answer.first);
    }
    return names;
  };
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    Names all;
    for (const auto &part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  const auto then = [](Answers first, const Answers &more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const std::string a = "198.51.100.22";
  struct Case {
    const char *name;
    HostNameLearner::Bounds bounds;
    Answers answers;
    // The rules act on names under blocked.example from this answer on.
    std::size_t rulesFrom;
    Names expectedAtA;
  };
  // In the second case blocked.example is learnt as an other. When n31 finds 32 others held, the
  // oldest is asked about again, moves to the kept names, and n0 goes instead; n8 to n39 remain at
  // the end. In the third, n3 makes five others against a bound of four, so address `a`, the least
  // recently used, loses shared.example but not its kept name. In the last, the third kept name
  // exceeds two and `a` loses its only one.
  const Case cases[] = {
      {"40 other names for the address",
       {},
       then({{"blocked.example", a}}, many("n", "wild.example", 0, 40, a)),
       0,
       join({Names{"blocked.example"}, latestFirst("n", "wild.example", 8, 40)})},
      {"the rule came after the answer",
       {},
       then({{"blocked.example", a}}, many("n", "wild.example", 0, 40, a)),
       1,
       join({Names{"blocked.example"}, latestFirst("n", "wild.example", 8, 40)})},
      {"other names over all",
       {.otherNames = 4},
       then({{"blocked.example", a}, {"shared.example", a}},
            many("n", "wild.example", 0, 8, "192.0.2.1")),
       0,
       {"blocked.example"}},
      {"addresses with other names over all",
       {.otherAddresses = 2},
       {{"blocked.example", a},
        {"x.example", "192.0.2.1"},
        {"y.example", "192.0.2.2"},
        {"z.example", "192.0.2.3"}},
       0,
       {"blocked.example"}},
      {"kept names of one address, bounded on their own",
       {},
       then(many("k", "blocked.example", 0, 40, a), {{"plain.example", a}}),
       0,
       join({latestFirst("k", "blocked.example", 8, 40), Names{"plain.example"}})},
      {"kept names over all: the least recently used address loses them",
       {.keptNames = 2},
       {{"a.blocked.example", a},
        {"b.blocked.example", "192.0.2.1"},
        {"c.blocked.example", "192.0.2.2"}},
       0,
       {}},
  };
  for (const Case &c : cases) {
    HostNameLearner learner(c.bounds);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      // The predicate is handed over anew with each answer, so a rule can start to act partway
      // through a case. An index of 1 leaves just the first answer learnt without it.
      const bool rules = i >= c.rulesFrom;
      learner.learn(
          simple(c.answers[i].first, c.answers[i].second), 0, [rules](std::string_view name) {
            // The leading dot limits the match to real subdomains; a name that merely ends in the
            // same letters stays an other.
            return rules && (name == "blocked.example" || name.ends_with(".blocked.example"));
          });
    }
    EXPECT_EQ(learner.lookup(a, 0), c.expectedAtA) << c.name;
  }
}

} // namespace
} // namespace qm
