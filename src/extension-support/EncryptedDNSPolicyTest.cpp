/*
 * Checks the resolver lists for size and form, then the drop decision, then the identity test for
 * the system resolver. The decision table records both the result and whether the resolver
 * callback ran, because callers rely on that costly step being skipped when the flow passes
 * anyway.
 */
#include "extension-support/EncryptedDNSPolicy.h"

#include "extension-support/MeteredNetworkPolicy.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(EncryptedDNSPolicyTest, ListsHoldEighteenHostsAndThirtyFourSingleAddressPrefixes) {
  EXPECT_EQ(EncryptedDNSPolicy::resolverHosts().size(), 18u);
  const auto prefixes = EncryptedDNSPolicy::resolverIPs();
  ASSERT_EQ(prefixes.size(), 34u);
  int v4 = 0;
  for (const std::string &prefix : prefixes) {
    const auto slash = prefix.find('/');
    // Parsing the text before the slash tells the address family, which fixes the only prefix
    // length allowed: a single address is /32 in IPv4 and /128 in IPv6.
    const auto address = MeteredNetworkPolicy::parse(prefix.substr(0, slash));
    ASSERT_TRUE(address) << prefix;
    EXPECT_EQ(prefix.substr(slash + 1), address->isV6 ? "128" : "32") << prefix;
    v4 += address->isV6 ? 0 : 1;
  }
  // The other 12 of the 34 prefixes are therefore IPv6.
  EXPECT_EQ(v4, 22);
}

TEST(EncryptedDNSPolicyTest, DropsListedTargetsUnlessPlainDNSOrTheSystemResolver) {
  struct Case {
    const char *name;
    std::optional<std::string_view> host;
    std::optional<std::string_view> ip;
    std::optional<int> port;
    bool leaseLive;
    bool enforcesRules;
    bool systemResolver;
    bool expectDrop;
    bool expectResolverAsked;
  };
  const Case cases[] = {
      {"listed host, port 53", "dns.google", std::nullopt, 53, true, true, false, false, false},
      {"listed host, port 8443", "dns.google", std::nullopt, 8443, true, true, false, true, true},
      {"host under a listed one", "EU.Dns.Google.", std::nullopt, 443, true, true, false, true,
       true},
      {"listed address, port 8443", std::nullopt, "8.8.8.8", 8443, true, true, false, false, false},
      {"listed address, port 853", std::nullopt, "8.8.8.8", 853, true, true, false, true, true},
      {"listed address, no port", std::nullopt, "2620:fe::fe", std::nullopt, true, true, false,
       true, true},
      {"listed address, port 53", std::nullopt, "1.1.1.1", 53, true, true, false, false, false},
      {"mapped listed address", std::nullopt, "::ffff:1.1.1.1", 443, true, true, false, true, true},
      {"unlisted", "example.com", "192.0.2.1", 443, true, true, false, false, false},
      {"the system resolver", "dns.google", std::nullopt, 443, true, true, true, false, true},
      {"lease lapsed", "dns.google", std::nullopt, 443, false, true, false, false, false},
      {"nothing enforced", "dns.google", std::nullopt, 443, true, false, false, false, false},
  };
  for (const auto &c : cases) {
    // Reset for each case, so a callback run in an earlier case cannot count for this one.
    bool asked = false;
    const bool drop =
        EncryptedDNSPolicy::shouldDrop(c.host, c.ip, c.port, c.leaseLive, c.enforcesRules, [&] {
          asked = true;
          return c.systemResolver;
        });
    EXPECT_EQ(drop, c.expectDrop) << c.name;
    EXPECT_EQ(asked, c.expectResolverAsked) << c.name;
  }
}

TEST(EncryptedDNSPolicyTest, OnlyTheProcessTokenProvesTheSystemResolver) {
  // Only pid 7 qualifies, so passing 7 as the application token with 8 or nothing as the process
  // token must fail.
  const auto isResolver = [](int pid) { return pid == 7; };
  EXPECT_FALSE(EncryptedDNSPolicy::isSystemResolver(7, std::nullopt, isResolver));
  EXPECT_TRUE(EncryptedDNSPolicy::isSystemResolver(std::nullopt, 7, isResolver));
  EXPECT_FALSE(EncryptedDNSPolicy::isSystemResolver(7, 8, isResolver));
}

} // namespace
} // namespace qm
