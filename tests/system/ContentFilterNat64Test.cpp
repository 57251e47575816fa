// The content filter judging an IPv6 address under a NAT64 prefix as the
// IPv4 address it embeds, for every prefix a network may use: the local-use
// block at any length, one its resolver announces, one its router announces;
// never as an address nobody can connect to.

#include "ContentFilterSandbox.h"
#include "support/ClientHelloBytes.h"
#include "support/StandInNetwork.h"

namespace qm {
namespace {

using namespace fakes;
using namespace testing;

// A network may route the local-use NAT64 block, at any prefix length inside
// it, or a prefix of its own, which its resolver announces in its answer for
// ipv4only.arpa: an address under any of them that embeds a blocked address
// is refused, one that embeds an allowed address passes, and a metered
// address's server name is read there too.
TEST_F(ContentFilterTest, AddressesUnderEveryNat64PrefixTheNetworkUsesLiftNoBlock) {
  if (!insideSandbox()) {
    return;
  }
  struct Form {
    const char *name;
    std::string blocked; // embeds 198.51.100.20
    std::string allowed; // embeds 198.51.100.10
  };
  const Form forms[] = {
      {"the local-use block, a /96 inside it", "64:ff9b:1::c633:6414", "64:ff9b:1::c633:640a"},
      {"the local-use block at its own /48", "64:ff9b:1:c633:64:1400::", "64:ff9b:1:c633:64:a00::"},
      {"the network's announced /96", "2001:db8:64::c633:6414", "2001:db8:64::c633:640a"},
  };
  std::vector<std::string> servers{"--name6", "ipv4only.arpa=2001:db8:64::192.0.0.170", "--name6",
                                   "ipv4only.arpa=2001:db8:64::192.0.0.171"};
  for (const Form &form : forms) {
    servers.insert(servers.end(), {"--tcp", form.blocked + ":80", "--tcp", form.allowed + ":80"});
  }
  // 203.0.113.10, metered, under the local-use block.
  const std::string metered = "64:ff9b:1::cb00:710a";
  servers.insert(servers.end(), {"--tcp", metered + ":443"});
  startInside(servers);
  for (const char *prefix : {"64:ff9b:1::/48", "2001:db8:64::/96"}) {
    const auto routed = serveOnStandIn(prefix);
    ASSERT_EQ(routed.exitStatus, 0) << routed.output;
  }
  ASSERT_TRUE(waitFor(20, [] { return filterLogHas("NAT64 prefix 2001:db8:64::/96 found"); }))
      << readText(filterLog).value_or("(no log)");
  publish({.shouldBlock = true,
           .blockedIPs = {"198.51.100.20"},
           .meteredIPPrefixes = {"203.0.113.0/24"},
           .meteredDomains = {"video.example"}});

  for (const Form &form : forms) {
    EXPECT_TRUE(fetchRefused(curl({"http://[" + form.blocked + "]/"}))) << form.name;
    EXPECT_EQ(curl({"http://[" + form.allowed + "]/"}).output,
              "hello from " + form.allowed + ":80\n")
        << form.name;
  }
  EXPECT_EQ(exchange(metered, 443, client_hello::withSNI("video.example")).kind,
            FlowOutcome::Kind::reset);
  EXPECT_EQ(exchange(metered, 443, client_hello::withSNI("docs.example")).answer,
            "hello from " + metered + ":443\n");
}

// A prefix the link's router announces while the filter runs is judged like
// the others.
TEST_F(ContentFilterTest, AddressesUnderTheNat64PrefixARouterAnnouncesLiftNoBlock) {
  if (!insideSandbox()) {
    return;
  }
  const std::string blocked = "2001:db8:46::c633:6414"; // 198.51.100.20
  const std::string allowed = "2001:db8:46::c633:640a"; // 198.51.100.10
  startInside({"--tcp", blocked + ":80", "--tcp", allowed + ":80"});
  const auto routed = serveOnStandIn("2001:db8:46::/96");
  ASSERT_EQ(routed.exitStatus, 0) << routed.output;
  publish({.shouldBlock = true, .blockedIPs = {"198.51.100.20"}});
  EXPECT_NE(curl({"http://[" + blocked + "]/"}).output.find("hello from"), std::string::npos)
      << "not yet announced";

  // Sent again until it is heard: the link's own addresses may still be new.
  ASSERT_TRUE(waitFor(20, [] {
    advertiseNat64Prefixes({prefixOf(0x46, 0)});
    return filterLogHas("NAT64 prefix 2001:db8:46::/96 found (announced by a router)");
  })) << readText(filterLog).value_or("(no log)");
  EXPECT_TRUE(fetchRefused(curl({"http://[" + blocked + "]/"})));
  EXPECT_EQ(curl({"http://[" + allowed + "]/"}).output, "hello from " + allowed + ":80\n");
}

// A host on the link announces 9 prefixes, past the bound, so every IPv6
// address is judged at each length; the network's resolver answers a
// blocked name with 0.0.0.0, as filtering resolvers do, and root looks it
// up. An allowed IPv6 site, whose zero runs spell 0.0.0.0 at most lengths,
// still loads for root and for another account.
TEST_F(ContentFilterTest, AZeroAnswerAndAnOverrunOfPrefixesLeaveAllowedIPv6Sites) {
  if (!insideSandbox()) {
    return;
  }
  const std::string allowed = "2001:db8:100::10";
  startInside({"--tcp", allowed + ":80", "--name0", "zero.blocked.example=0.0.0.0"});
  publish({.shouldBlock = true, .blockedDomains = {"blocked.example"}});
  std::vector<Prefix96> nine;
  for (std::uint16_t n = 0; n < 9; ++n) {
    nine.push_back(prefixOf(0x47, n));
  }
  ASSERT_TRUE(waitFor(20, [&] {
    advertiseNat64Prefixes(nine);
    return filterLogHas("NAT64 prefix 2001:db8:47:8::/96 refused");
  })) << readText(filterLog).value_or("(no log)");
  const auto looked = runCommand({"getent", "ahostsv4", "zero.blocked.example"});
  EXPECT_NE(looked.output.find("0.0.0.0"), std::string::npos) << looked.output;

  for (const int account : {0, 1002}) {
    EXPECT_EQ(curlAs(account, {"http://[" + allowed + "]/"}).output,
              "hello from " + allowed + ":80\n")
        << "account " << account;
  }
}

} // namespace
} // namespace qm
