#include "content-filter/dns-learning/LearntHostNames.h"

#include "support/FakeDnsServer.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using fakes::FakeDnsServer;
using Asker = LearntHostNames::Asker;
using Names = std::vector<std::string>;
constexpr std::uint64_t second = 1'000'000'000ULL;

std::vector<std::uint8_t> simple(const std::string &name, const std::string &address,
                                 std::uint32_t ttl = 60) {
  return FakeDnsServer::replyBytes(
      7, name, FakeDnsServer::kTypeA,
      FakeDnsServer::Reply::of({{name, FakeDnsServer::kTypeA, address, ttl}}));
}

bool blocked(std::string_view name) {
  return name == "blocked.example" || name.ends_with(".blocked.example");
}

// What an answer teaches judges the flows of whoever asked its question:
// the machine's answers every account's, an account's its own alone.
TEST(LearntHostNamesTest, AnAnswerJudgesTheFlowsOfWhoeverAskedIt) {
  const std::string resolver = "198.51.100.53";
  struct Case {
    const char *name;
    Asker asker;
    // The accounts whose flows to the resolver's address carry the name.
    std::vector<LearntHostNames::Account> named;
    std::vector<LearntHostNames::Account> unnamed;
  };
  const Case cases[] = {
      {"the machine's question", Asker::machine(), {0, 1001, 1002}, {}},
      {"an account's question", Asker::of(1001), {1001}, {0, 1002}},
      {"another account's question", Asker::of(1002), {1002}, {0, 1001}},
  };
  for (const Case &c : cases) {
    LearntHostNames learnt;
    EXPECT_TRUE(learnt.learn(simple("p2.blocked.example", resolver), c.asker, 0, blocked))
        << c.name;
    for (const auto account : c.named) {
      EXPECT_EQ(learnt.lookup(resolver, account, second), Names{"p2.blocked.example"})
          << c.name << ", account " << account;
    }
    for (const auto account : c.unnamed) {
      EXPECT_EQ(learnt.lookup(resolver, account, second), Names{})
          << c.name << ", account " << account;
    }
  }

  // An account's flows carry the machine's names and its own, each once.
  LearntHostNames learnt;
  learnt.learn(simple("allowed.example", "198.51.100.10"), Asker::machine(), 0, blocked);
  learnt.learn(simple("blocked.example", "198.51.100.10"), Asker::of(1001), 0, blocked);
  learnt.learn(simple("allowed.example", "198.51.100.10"), Asker::of(1001), 0, blocked);
  EXPECT_EQ(learnt.lookup("198.51.100.10", 1001, second),
            (Names{"allowed.example", "blocked.example"}));
  EXPECT_EQ(learnt.lookup("198.51.100.10", 1002, second), Names{"allowed.example"});
}

// Each account's names are bounded on their own: however many one account's
// server answers, another's and the machine's stay. Past the bound of
// tables, an account without one is taught nothing and its answer is
// refused, until a table's names have all lapsed.
TEST(LearntHostNamesTest, EachAccountsNamesAreBoundedOnTheirOwn) {
  LearntHostNames learnt(
      {.eachAccount = {.otherAddresses = 4, .otherNames = 4, .keptNames = 4}, .accounts = 2});
  learnt.learn(simple("a.blocked.example", "192.0.2.1"), Asker::machine(), 0, blocked);
  learnt.learn(simple("b.blocked.example", "192.0.2.2"), Asker::of(1002), 0, blocked);
  for (int i = 0; i < 100; ++i) {
    const std::string address = "203.0.113." + std::to_string(i);
    EXPECT_TRUE(learnt.learn(simple("k" + std::to_string(i) + ".blocked.example", address),
                             Asker::of(1001), 0, blocked));
    learnt.learn(simple("n" + std::to_string(i) + ".example", address), Asker::of(1001), 0,
                 blocked);
  }
  EXPECT_EQ(learnt.lookup("192.0.2.1", 1002, second), Names{"a.blocked.example"});
  EXPECT_EQ(learnt.lookup("192.0.2.2", 1002, second), Names{"b.blocked.example"});
  EXPECT_EQ(learnt.lookup("203.0.113.99", 1001, second),
            (Names{"k99.blocked.example", "n99.example"}));
  EXPECT_EQ(learnt.lookup("203.0.113.0", 1001, second), Names{});

  // A third account: no table, nothing taught, the answer refused; what
  // teaches nothing passes.
  const auto third = simple("c.blocked.example", "192.0.2.3");
  EXPECT_FALSE(learnt.hasRoomFor(Asker::of(1003), second));
  EXPECT_FALSE(learnt.learn(third, Asker::of(1003), second, blocked));
  EXPECT_TRUE(learnt.learn(FakeDnsServer::replyBytes(7, "c.example", FakeDnsServer::kTypeA,
                                                     FakeDnsServer::Reply::nxdomain()),
                           Asker::of(1003), second, blocked));
  EXPECT_EQ(learnt.lookup("192.0.2.3", 1003, second), Names{});
  EXPECT_TRUE(learnt.hasRoomFor(Asker::machine(), second));
  EXPECT_EQ(learnt.accountTables(), 2u);

  // Once 1002's names have lapsed (1001's were answered later), its table
  // goes to the newcomer.
  const std::uint64_t lapsed = HostNameLearner::minimumLifetimeNs + second;
  learnt.learn(simple("k.blocked.example", "203.0.113.200"), Asker::of(1001), lapsed - 2 * second,
               blocked);
  EXPECT_TRUE(learnt.learn(third, Asker::of(1003), lapsed, blocked));
  EXPECT_EQ(learnt.lookup("192.0.2.3", 1003, lapsed), Names{"c.blocked.example"});
  EXPECT_EQ(learnt.lookup("203.0.113.200", 1001, lapsed), Names{"k.blocked.example"});
  EXPECT_EQ(learnt.accountTables(), 2u);
}

// The ids a user was given for user namespaces of its own count as that
// user: however many of them ask, another user still gets a table, and the
// one the user held longest goes; one id each, as before, shuts nobody out.
TEST(LearntHostNamesTest, OneUsersSubordinateIdsCannotTakeEveryTable) {
  const auto ownerOf = [](std::uint32_t account) {
    return account >= 100000 && account < 165536 ? 1001u : account;
  };
  LearntHostNames learnt({.accounts = 4}, ownerOf);
  for (std::uint32_t id = 100000; id < 100004; ++id) {
    EXPECT_TRUE(
        learnt.learn(simple("a.blocked.example", "192.0.2.1", 86400), Asker::of(id), 0, blocked))
        << id;
  }
  EXPECT_EQ(learnt.accountTables(), 4u);
  EXPECT_TRUE(
      learnt.learn(simple("b.blocked.example", "192.0.2.2"), Asker::of(1002), second, blocked));
  EXPECT_EQ(learnt.lookup("192.0.2.2", 1002, second), Names{"b.blocked.example"});
  EXPECT_EQ(learnt.lookup("192.0.2.1", 100000, second), Names{});
  EXPECT_EQ(learnt.lookup("192.0.2.1", 100001, second), Names{"a.blocked.example"});
  EXPECT_EQ(learnt.accountTables(), 4u);
  // Down to one each, as accounts without subordinate ids: a newcomer is
  // refused, and 1002's names stay.
  for (const std::uint32_t user : {1003u, 1004u}) {
    EXPECT_TRUE(
        learnt.learn(simple("c.blocked.example", "192.0.2.3"), Asker::of(user), second, blocked))
        << user;
  }
  EXPECT_FALSE(learnt.hasRoomFor(Asker::of(100009), second));
  EXPECT_FALSE(learnt.hasRoomFor(Asker::of(1005), second));
  EXPECT_EQ(learnt.lookup("192.0.2.2", 1002, second), Names{"b.blocked.example"});
  EXPECT_EQ(learnt.lookup("192.0.2.1", 100003, second), Names{"a.blocked.example"});
}

} // namespace
} // namespace qm
