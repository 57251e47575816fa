/*
 * Pins down the decisions for metered traffic and the address arithmetic under them, mostly as
 * tables of input and expected result. The first tests cover parsing, mapped addresses and prefix
 * comparison, on which the address drop test then builds. The later ones cover the port decision,
 * which can ask for a peek, and the server-name verdict that judges what such a peek has read.
 */
#include "extension-support/MeteredNetworkPolicy.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

namespace policy = MeteredNetworkPolicy;
using Bytes = std::vector<std::uint8_t>;

TEST(MeteredNetworkPolicyTest, ParsesPresentationFormsAndReducesMappedAddresses) {
  using Address = policy::Address;
  struct Case {
    std::string text;
    std::optional<Address> expected;
  };
  Bytes loopback6(16, 0);
  loopback6[15] = 1;
  // The mapped form must yield the same four bytes as plain IPv4. The length 13 keeps the NUL and
  // the text after it in the string; read as a C string alone, it would pass for 10.1.2.3.
  const Case cases[] = {
      {"10.1.2.3", Address{{10, 1, 2, 3}, false}},
      {"::ffff:10.1.2.3", Address{{10, 1, 2, 3}, false}},
      {"::1", Address{loopback6, true}},
      {"10.1.2.3 ", std::nullopt},
      {" 10.1.2.3", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"10.1.2", std::nullopt},
      {std::string("10.1.2.3\0junk", 13), std::nullopt},
      {"example.com", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(policy::parse(c.text), c.expected) << c.text;
  }
}

TEST(MeteredNetworkPolicyTest, EmbeddedV4NeedsTheExactMappedForm) {
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 1;
  EXPECT_EQ(policy::embeddedV4(mapped), (Bytes{1, 0, 0, 0}));
  // With byte 10 no longer 0xFF the marker is incomplete, so the last four bytes are not taken as
  // an IPv4 address.
  Bytes compatible = mapped;
  compatible[10] = 0;
  EXPECT_EQ(policy::embeddedV4(compatible), std::nullopt);
  EXPECT_EQ(policy::embeddedV4(Bytes(4, 0)), std::nullopt);
}

TEST(MeteredNetworkPolicyTest, SameNetworkComparesLeadingBits) {
  const Bytes a = {10, 1, 2, 3};
  const Bytes b = {10, 1, 2, 200};
  // At 24 bits only the three equal bytes count. Bit 25 is the top bit of the last byte, masked
  // with 0x80: it is 0 in 3 and 1 in 200, so the next check fails to match.
  EXPECT_TRUE(policy::sameNetwork(a, b, 24));
  EXPECT_FALSE(policy::sameNetwork(a, b, 25));
  EXPECT_TRUE(policy::sameNetwork(a, Bytes{99, 9, 9, 9}, 0));
  EXPECT_TRUE(policy::sameNetwork(a, a, 32));
  // The lengths are compared before the prefix, so even a prefix of 0 does not match across
  // address families.
  EXPECT_FALSE(policy::sameNetwork(a, Bytes(16, 0), 0));
  EXPECT_FALSE(policy::sameNetwork(a, a, 33));
  EXPECT_FALSE(policy::sameNetwork(a, a, -1));
}

TEST(MeteredNetworkPolicyTest, ContainsOnlyInWellFormedPrefixesOfTheSameFamily) {
  struct Case {
    std::string address;
    std::vector<std::string> prefixes;
    bool expected;
  };
  const Case cases[] = {
      {"10.1.2.3", {"10.0.0.0/8"}, true},
      {"10.1.2.3", {"10.1.2.3"}, false},
      {"10.1.2.3", {"10.0.0.0/33"}, false},
      {"10.1.2.3", {"10.0.0.0/-1"}, false},
      {"10.1.2.3", {"10.0.0.0/+8"}, true},
      {"10.1.2.3", {"10.0.0.0/+-8"}, false},
      {"10.1.2.3", {"10.0.0.0/8x"}, false},
      {"10.1.2.3", {"10.0.0.0/99999999999999999999"}, false},
      {"10.1.2.3", {"0.0.0.0/0"}, true},
      {"10.1.2.3", {"::/0"}, false},
      {"10.1.2.3", {"/10.0.0.0/8"}, true},
      {"10.1.2.3", {"10.0.0.0//8"}, false},
      {"10.1.2.3", {"10.0.0.0/8/"}, false},
      {"10.1.2.3", {"", "/", "junk", "11.0.0.0/8", "10.1.0.0/16"}, true},
      {"::ffff:10.1.2.3", {"10.0.0.0/8"}, true},
      {"10.1.2.3", {"::ffff:10.0.0.0/8"}, true},
      {"10.1.2.3", {"::ffff:10.0.0.0/104"}, false},
      {"2001:db8::5", {"2001:db8::/32"}, true},
      {"2001:db9::5", {"2001:db8::/32"}, false},
      {"2001:db8::5", {"2001:db8::/129"}, false},
      {"not an address", {"0.0.0.0/0"}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(policy::contains(c.address, c.prefixes), c.expected)
        << c.address << " in " << testing::PrintToString(c.prefixes);
  }
}

TEST(MeteredNetworkPolicyTest, DropsMeteredTrafficExceptTheDaemons) {
  const std::vector<std::string> prefixes = {"198.51.100.0/24"};
  EXPECT_TRUE(policy::shouldDrop("198.51.100.7", prefixes, false));
  EXPECT_FALSE(policy::shouldDrop("198.51.100.7", prefixes, true));
  // Without a remote address there is nothing to match, so the flow is not dropped here.
  EXPECT_FALSE(policy::shouldDrop(std::nullopt, prefixes, false));
  EXPECT_FALSE(policy::shouldDrop("198.51.100.7", {}, false));

  // One listed domain covers its subdomains, and the flow's name matches despite its upper-case
  // letters and trailing dot.
  const DomainSet metered{"video.test"};
  EXPECT_TRUE(policy::shouldDropHostname("WWW.video.test.", metered, false));
  EXPECT_FALSE(policy::shouldDropHostname("www.video.test", metered, true));
  EXPECT_FALSE(policy::shouldDropHostname(std::nullopt, metered, false));
}

TEST(MeteredNetworkPolicyTest, PortAndProtocolDecision) {
  using D = policy::MeteredPortDecision;
  struct Case {
    std::optional<int> port;
    bool isTCP;
    bool isUDP;
    D expected;
  };
  // An unknown port is treated like 443: TCP is peeked at and anything else dropped. Port 80 is
  // dropped for either protocol, and other ports fall through.
  const Case cases[] = {
      {std::nullopt, true, false, D::peek}, {443, true, false, D::peek},
      {443, false, true, D::drop},          {std::nullopt, false, true, D::drop},
      {443, false, false, D::drop},         {80, true, false, D::drop},
      {80, false, true, D::drop},           {8443, false, true, D::fallThrough},
      {8080, true, false, D::fallThrough},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(policy::meteredPortProtocolDecision(c.port, c.isTCP, c.isUDP), c.expected)
        << c.port.value_or(-1) << " tcp=" << c.isTCP;
  }
}

TEST(MeteredNetworkPolicyTest, ServerNameVerdict) {
  using V = policy::MeteredSNIVerdict;
  using S = TLSRecordStatus;
  // api.video.test is on both lists to show the order of the checks: the floor is asked first, so
  // the name is allowed although it is metered.
  const DomainSet metered{"video.test", "api.video.test"};
  const DomainSet floor{"api.video.test"};
  struct Case {
    std::optional<std::string_view> sni;
    S status;
    bool isQUIC;
    std::int64_t bytesSeen;
    V expected;
  };
  // Waiting goes on only while bytesSeen is below the cap: 4095 asks for more data, 4096 drops.
  const std::int64_t cap = 4096;
  // QUIC is dropped before the name is looked at, even for a floored one. Bytes that are no TLS
  // handshake are dropped at once, however few have come, because more of them would not yield a
  // name. An empty name counts as none.
  const Case cases[] = {
      {"api.video.test", S::completeRecord, true, 10, V::drop},
      // Still not whole at the cap: the name could lie beyond it.
      {std::nullopt, S::incompleteRecord, false, cap, V::drop},
      {std::nullopt, S::incompleteRecord, false, cap - 1, V::needMoreData},
      {std::nullopt, S::needMoreHeader, false, 0, V::needMoreData},
      // Nothing names another site: the metered one may answer.
      {std::nullopt, S::completeRecord, false, 10, V::drop},
      {std::nullopt, S::notTLSHandshake, false, 10, V::drop},
      {std::nullopt, S::notTLSHandshake, false, 1, V::drop},
      {"", S::completeRecord, false, 10, V::drop},
      {"api.video.test", S::completeRecord, false, 10, V::allow},
      {"WWW.Video.Test", S::completeRecord, false, 10, V::drop},
      {"other.test", S::completeRecord, false, 10, V::allow},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(policy::sniGatedVerdict(c.sni, c.status, c.isQUIC, c.bytesSeen, cap, metered, floor),
              c.expected)
        << c.sni.value_or("<none>") << " seen=" << c.bytesSeen;
  }
}

} // namespace
} // namespace qm
