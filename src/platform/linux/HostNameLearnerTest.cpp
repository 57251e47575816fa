#include "platform/linux/HostNameLearner.h"

#include "support/FakeDnsServer.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using fakes::FakeDnsServer;
constexpr std::uint64_t second = 1'000'000'000ULL;

std::vector<std::uint8_t> answer(const std::string &name,
                                 std::vector<FakeDnsServer::Record> records,
                                 std::uint16_t type = FakeDnsServer::kTypeA) {
  return FakeDnsServer::replyBytes(7, name, type, FakeDnsServer::Reply::of(std::move(records)));
}

TEST(HostNameLearnerTest, NamesAddressesAfterTheQuestionForTheirTTL) {
  HostNameLearner learner;
  // A CNAME chain names its addresses after the name asked for.
  EXPECT_EQ(
      learner.learn(
          answer("WWW.Blocked.Example",
                 {{"www.blocked.example", FakeDnsServer::kTypeCNAME, "cdn.provider.test", 600},
                  {"cdn.provider.test", FakeDnsServer::kTypeA, "198.51.100.20", 60}}),
          100 * second),
      1u);
  EXPECT_EQ(learner.lookup("198.51.100.20", 159 * second), "www.blocked.example");
  EXPECT_EQ(learner.lookup("198.51.100.20", 160 * second), std::nullopt);
  EXPECT_EQ(learner.lookup("198.51.100.21", 100 * second), std::nullopt);

  learner.learn(answer("v6.example", {{"v6.example", FakeDnsServer::kTypeAAAA, "2001:db8::1", 0}},
                       FakeDnsServer::kTypeAAAA),
                100 * second);
  // A TTL of 0 still names the address long enough to connect.
  EXPECT_EQ(learner.lookup("2001:db8::1", 105 * second), "v6.example");
}

TEST(HostNameLearnerTest, IgnoresWhatIsNotAnAnswer) {
  HostNameLearner learner;
  auto query = answer("a.example", {{"a.example", FakeDnsServer::kTypeA, "192.0.2.1", 60}});
  query[2] &= 0x7F; // not a response
  const auto nxdomain = FakeDnsServer::replyBytes(7, "a.example", FakeDnsServer::kTypeA,
                                                  FakeDnsServer::Reply::nxdomain());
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

TEST(HostNameLearnerTest, KeepsAtMostItsCapacityDroppingTheOldest) {
  HostNameLearner learner(2);
  for (const char *address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    learner.learn(answer("n.example", {{"n.example", FakeDnsServer::kTypeA, address, 60}}), 0);
  }
  EXPECT_EQ(learner.size(), 2u);
  EXPECT_EQ(learner.lookup("192.0.2.1", 0), std::nullopt);
  EXPECT_EQ(learner.lookup("192.0.2.3", 0), "n.example");
}

} // namespace
} // namespace qm::platform
