// The content filter judging an IPv6 address under a NAT64 prefix as the
// IPv4 address it embeds, for every prefix a network may use: the local-use
// block at any length, one its resolver announces, one its router announces;
// never as an address nobody can connect to, nor under a prefix not taken.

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
    return filterLogHas("NAT64 prefix 2001:db8:46::/96 found (announced by the router ");
  })) << readText(filterLog).value_or("(no log)");
  EXPECT_TRUE(fetchRefused(curl({"http://[" + blocked + "]/"})));
  EXPECT_EQ(curl({"http://[" + allowed + "]/"}).output, "hello from " + allowed + ":80\n");
}

const std::string &router = linkRouter;
const std::string &otherHost = linkOtherHost;

// Root looks up a blocked name, answered 1.0.0.0 (and another answered
// 0.0.0.0), so those addresses are refused to every account; then another
// host on the link announces 9 prefixes before the router announces its
// own. Almost every IPv6 address spells some IPv4 address at some length
// (2001:db8:100::10 spells 1.0.0.0 at /32), so nothing is read out of an
// address but under a prefix taken: the allowed IPv6 site and its
// neighbours load for root and another account, while a blocked address
// under the router's prefix, taken after the host's flood, stays refused.
TEST_F(ContentFilterTest, AnAnswerAndAHostsNinePrefixesLeaveAllowedIPv6SitesButNotTheRouters) {
  if (!insideSandbox()) {
    return;
  }
  const std::vector<std::string> allowed = {"2001:db8:100::10", "2001:db8:100::1",
                                            "2001:db8:100:0:1::10"};
  const std::string blocked = "2001:db8:46::c633:6414";     // 198.51.100.20
  const std::string spellsTheAnswer = "2001:db8:46::100:0"; // 1.0.0.0
  std::vector<std::string> servers{"--name",  "www.blocked.example=1.0.0.0",
                                   "--name0", "zero.blocked.example=0.0.0.0",
                                   "--tcp",   blocked + ":80",
                                   "--tcp",   spellsTheAnswer + ":80"};
  for (const std::string &address : allowed) {
    servers.insert(servers.end(), {"--tcp", address + ":80"});
  }
  startInside(servers);
  ASSERT_EQ(serveOnStandIn("2001:db8:46::/96").exitStatus, 0);
  publish({.shouldBlock = true,
           .blockedDomains = {"blocked.example"},
           .blockedIPs = {"198.51.100.20"}});
  for (const char *name : {"www.blocked.example", "zero.blocked.example"}) {
    const auto looked = runCommand({"getent", "ahostsv4", name});
    EXPECT_EQ(looked.exitStatus, 0) << name << ": " << looked.output;
  }
  ASSERT_EQ(addTheLinksHosts(), std::nullopt);
  std::vector<Prefix96> nine;
  for (std::uint16_t n = 0; n < 9; ++n) {
    nine.push_back(prefixOf(0x47, n));
  }
  // Each sent again until it is heard: the link's own addresses may still
  // be new.
  ASSERT_TRUE(waitFor(20, [&] {
    advertiseNat64Prefixes(nine, otherHost);
    return filterLogHas("NAT64 prefix 2001:db8:47:8::/96 refused");
  })) << readText(filterLog).value_or("(no log)");
  EXPECT_TRUE(waitFor(20, [] {
    advertiseNat64Prefixes({prefixOf(0x46, 0)}, router);
    return filterLogHas("NAT64 prefix 2001:db8:46::/96 found (announced by the router " + router);
  })) << readText(filterLog).value_or("(no log)");

  for (const int account : {0, 1002}) {
    for (const std::string &address : allowed) {
      EXPECT_EQ(curlAs(account, {"http://[" + address + "]/"}).output,
                "hello from " + address + ":80\n")
          << "account " << account;
    }
    for (const std::string &address : {blocked, spellsTheAnswer}) {
      EXPECT_TRUE(fetchRefused(curlAs(account, {"http://[" + address + "]/"})))
          << address << " for account " << account;
    }
  }
}

} // namespace
} // namespace qm
