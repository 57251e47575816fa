/*
 * Feeds HostNameLearner reply bytes built by FakeDnsServer and checks what lookup then gives.
 * Times are plain numbers passed to each call, so hours of expiry are tested without waiting. A
 * lookup is itself a use of the address and drops lapsed names, so the order of the calls within a
 * test is part of what it checks.
 */
#include "platform/linux/HostNameLearner.h"

#include "support/FakeDnsServer.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using fakes::FakeDnsServer;
using Names = std::vector<std::string>;
constexpr std::uint64_t second = 1'000'000'000ULL;
// 600 at the present minimum; derived, so the expectations follow a change of it.
constexpr std::uint64_t floorSeconds = HostNameLearner::minimumLifetimeNs / second;

// The id 7 is arbitrary: learn validates a reply against the id it carries.
std::vector<std::uint8_t> answer(const std::string &name,
                                 std::vector<FakeDnsServer::Record> records,
                                 std::uint16_t type = FakeDnsServer::kTypeA) {
  return FakeDnsServer::replyBytes(7, name, type, FakeDnsServer::Reply::of(std::move(records)));
}

std::vector<std::uint8_t> simple(const std::string &name, const std::string &address,
                                 std::uint32_t ttl = 60) {
  return answer(name, {{name, FakeDnsServer::kTypeA, address, ttl}});
}

TEST(HostNameLearnerTest, NamesAddressesAfterEveryNameOnTheChain) {
  HostNameLearner learner;
  // The question's mixed case checks that names are stored in canonical form. The result counts
  // addresses, so two names for one address give 1.
  EXPECT_EQ(
      learner.learn(
          answer("WWW.Shared.Example",
                 {{"www.shared.example", FakeDnsServer::kTypeCNAME, "cdn.blocked.example", 7200},
                  {"cdn.blocked.example", FakeDnsServer::kTypeA, "198.51.100.20", 3600}}),
          100 * second),
      1u);
  // The name asked for first; an answer's TTL above the floor is kept.
  const Names both{"www.shared.example", "cdn.blocked.example"};
  // The chain's smaller TTL, 3600 s, governs: learnt at 100 s, the names are held at 3699 s and
  // gone at 3700 s.
  EXPECT_EQ(learner.lookup("198.51.100.20", 3699 * second), both);
  EXPECT_EQ(learner.lookup("198.51.100.20", 3700 * second), Names{});
  EXPECT_EQ(learner.lookup("198.51.100.21", 100 * second), Names{});

  learner.learn(answer("v6.example", {{"v6.example", FakeDnsServer::kTypeAAAA, "2001:db8::1", 0}},
                       FakeDnsServer::kTypeAAAA),
                100 * second);
  // Clients keep answers longer than a TTL of 0 says: the name is held for
  // the floor.
  EXPECT_EQ(learner.lookup("2001:db8::1", (100 + floorSeconds - 1) * second), Names{"v6.example"});
  // 100 + 600 = 700 s is the first second at which the name is gone.
  EXPECT_EQ(learner.lookup("2001:db8::1", (100 + floorSeconds) * second), Names{});
}

TEST(HostNameLearnerTest, AnotherNameForTheAddressDoesNotRelabelIt) {
  HostNameLearner learner;
  learner.learn(simple("blocked.example", "198.51.100.20", 300), 0);
  learner.learn(simple("shared.example", "198.51.100.20", 0), 10 * second);
  // This moves the expiry of blocked.example from 600 s to 620 s, while shared.example keeps 610
  // s; so the last lookup, at 610 s, finds the first name alone.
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
  // The top bit of the header's third byte is QR; the mask clears that bit and leaves the rest of
  // the reply intact.
  query[2] &= 0x7F; // not a response
  const auto nxdomain = FakeDnsServer::replyBytes(7, "a.example", FakeDnsServer::kTypeA,
                                                  FakeDnsServer::Reply::nxdomain());
  // The last one is a successful reply, but its record belongs to a name the question does not
  // lead to.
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
    // Each case makes one bound tight and sets the other to 100, out of reach, so an eviction can
    // come only from the tight one.
    HostNameLearner learner(c.addresses, c.names);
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
  // Runs 33 times, n0 to n32, one more than an address may hold, so n0 goes. The time stays 0, so
  // nothing lapses.
  for (std::size_t i = 0; i <= HostNameLearner::maximumNamesPerAddress; ++i) {
    learner.learn(simple("n" + std::to_string(i) + ".example", "192.0.2.9"), 0);
  }
  const Names names = learner.lookup("192.0.2.9", 0);
  // Stops the test on a wrong size, before front and back are read.
  ASSERT_EQ(names.size(), HostNameLearner::maximumNamesPerAddress);
  EXPECT_EQ(names.front(), "n32.example");
  EXPECT_EQ(names.back(), "n1.example");
}

} // namespace
} // namespace qm::platform
