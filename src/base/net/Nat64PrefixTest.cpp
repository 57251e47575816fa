#include "base/net/Nat64Prefix.h"
#include "base/net/Nat64Prefixes.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace qm::net {
namespace {

Nat64Prefix prefix(std::string_view address, int length) {
  return *Nat64Prefix::of(*parseIPv6(address), length);
}

// 198.51.100.20 (c6.33.64.14) at each length's positions under 2001:db8::,
// byte 8 (the reserved octet) stepped over.
TEST(Nat64Prefix, EachLengthEmbedsTheAddressAtItsOwnPositions) {
  struct Case {
    int length;
    std::string_view address;
    std::optional<std::string> embedded;
  };
  const Case cases[] = {
      {32, "2001:db8:c633:6414::", "198.51.100.20"},
      {40, "2001:db8:c6:3364:14::", "198.51.100.20"},
      {48, "2001:db8:0:c633:64:1400::", "198.51.100.20"},
      {56, "2001:db8:0:c6:33:6414::", "198.51.100.20"},
      {64, "2001:db8::c6:3364:1400:0", "198.51.100.20"},
      {96, "2001:db8::c633:6414", "198.51.100.20"},
      // Whatever the reserved octet and the suffix hold, a gateway may reach
      // the address.
      {48, "2001:db8:0:c633:ff64:1400:1:1", "198.51.100.20"},
      {64, "2001:db8::ffc6:3364:14ff:ffff", "198.51.100.20"},
      // Under another prefix: nothing.
      {96, "2001:db9::c633:6414", std::nullopt},
      {48, "2001:db8:1:c633:64:1400::", std::nullopt},
      {32, "2001:db9:c633:6414::", std::nullopt},
  };
  for (const Case &c : cases) {
    const auto embedded = embeddedIPv4(*parseIPv6(c.address), prefix("2001:db8::", c.length));
    EXPECT_EQ(embedded ? std::optional(ipv4Text(*embedded)) : std::nullopt, c.embedded)
        << c.address << " /" << c.length;
  }
  EXPECT_FALSE(Nat64Prefix::of(*parseIPv6("2001:db8::"), 80));
  EXPECT_EQ(prefix("2001:db8:64:ffff::1", 48).text(), "2001:db8:64::/48");
}

TEST(Nat64Prefix, IPv4OnlyAnswersTellEachPrefixAndItsLength) {
  struct Case {
    std::vector<std::string_view> answers;
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {{"64:ff9b::192.0.0.170", "64:ff9b::192.0.0.171"}, {"64:ff9b::/96"}},
      {{"2001:db8:64::c000:aa"}, {"2001:db8:64::/96"}},
      {{"2001:db8:c000:aa::"}, {"2001:db8::/32"}},
      {{"2001:db8:1c0:0:ab::"}, {"2001:db8:100::/40"}},
      {{"2001:db8:1:c000:0:aa00::"}, {"2001:db8:1::/48"}},
      {{"2001:db8:1:2c0:0:aa::"}, {"2001:db8:1:200::/56"}},
      {{"2001:db8:1:2:c0:0:aa00:0"}, {"2001:db8:1:2::/64"}},
      // Two networks' prefixes, each once.
      {{"2001:db8:64::c000:aa", "2001:db8:65::c000:ab", "2001:db8:64::c000:ab"},
       {"2001:db8:64::/96", "2001:db8:65::/96"}},
      // Neither well-known address: no prefix.
      {{"2001:db8:64::c000:ac", "2001:db8::1"}, {}},
      {{}, {}},
  };
  for (const Case &c : cases) {
    std::vector<IPv6Bytes> answers;
    for (const auto text : c.answers) {
      answers.push_back(*parseIPv6(text));
    }
    std::vector<std::string> found;
    for (const Nat64Prefix &each : prefixesFromIPv4OnlyAnswers(answers)) {
      found.push_back(each.text());
    }
    EXPECT_EQ(found, c.prefixes) << (c.answers.empty() ? "(none)" : c.answers.front());
  }
}

TEST(Nat64Prefix, ARoutersPref64OptionTellsItsPrefixAndLength) {
  struct Case {
    std::vector<std::uint8_t> option;
    std::optional<std::string> prefix;
  };
  // 2001:db8:64:0:aabb:ccdd: a shorter length leaves out its end.
  const auto pref64 = [](std::uint8_t lifetimeHigh, std::uint8_t lifetimeLowAndCode) {
    return std::vector<std::uint8_t>{38,
                                     2,
                                     lifetimeHigh,
                                     lifetimeLowAndCode,
                                     0x20,
                                     0x01,
                                     0x0d,
                                     0xb8,
                                     0x00,
                                     0x64,
                                     0,
                                     0,
                                     0xaa,
                                     0xbb,
                                     0xcc,
                                     0xdd};
  };
  const Case cases[] = {
      {pref64(0x07, 0x08), "2001:db8:64:0:aabb:ccdd::/96"},
      {pref64(0x07, 0x09), "2001:db8:64::/64"},
      {pref64(0x07, 0x0a), "2001:db8:64::/56"},
      {pref64(0x07, 0x0b), "2001:db8:64::/48"},
      {pref64(0x07, 0x0c), "2001:db8::/40"},
      {pref64(0xff, 0xfd), "2001:db8::/32"},
      // The smallest lifetime (8 s) still announces it; 0 withdraws it.
      {pref64(0x00, 0x08), "2001:db8:64:0:aabb:ccdd::/96"},
      {pref64(0x00, 0x00), std::nullopt},
      // Codes 6 and 7 are no length.
      {pref64(0x07, 0x0e), std::nullopt},
      {pref64(0x07, 0x0f), std::nullopt},
      // Another option, or a PREF64 of another size.
      {[&] {
         auto other = pref64(0x07, 0x08);
         other[0] = 25;
         return other;
       }(),
       std::nullopt},
      {[&] {
         auto longer = pref64(0x07, 0x08);
         longer[1] = 3;
         longer.resize(24);
         return longer;
       }(),
       std::nullopt},
      {{38, 2, 0x07}, std::nullopt},
  };
  for (const Case &c : cases) {
    const auto found = pref64Option(c.option);
    EXPECT_EQ(found ? std::optional(found->text()) : std::nullopt, c.prefix)
        << c.prefix.value_or("none");
  }
}

// Whether 198.51.100.20 (blocked, say) is among the addresses each reaches.
TEST(Nat64Prefixes, JudgesTheWellKnownTheLocalUseAndTheFoundPrefixes) {
  Nat64Prefixes prefixes;
  struct Case {
    std::string_view address;
    bool before;
    bool after;
  };
  const Case cases[] = {
      {"64:ff9b::c633:6414", true, true},
      {"64:FF9B::198.51.100.20", true, true},
      // The local-use block at each length a network may take inside it.
      {"64:ff9b:1::c633:6414", true, true},
      {"64:ff9b:1:ffff:ffff:ffff:c633:6414", true, true},
      {"64:ff9b:1:ff:ffc6:3364:1400:0", true, true},
      {"64:ff9b:1:ffc6:33:6414::", true, true},
      {"64:ff9b:1:c633:64:1400::", true, true},
      {"64:ff9b:2::c633:6414", false, false},
      // Found prefixes: 2001:db8:64::/96 and 2001:db8::/32.
      {"2001:db8:64::c633:6414", false, true},
      {"2001:db8:c633:6414::", false, true},
      {"2001:db8:65::c633:6414", false, false},
      {"::ffff:c633:6414", false, false},
  };
  const auto reaches = [&](std::string_view address) {
    const auto all = prefixes.embeddedIPv4s(address);
    return std::find(all.begin(), all.end(), "198.51.100.20") != all.end();
  };
  for (const Case &c : cases) {
    EXPECT_EQ(reaches(c.address), c.before) << c.address;
  }
  const std::vector<Nat64Prefix> found{prefix("2001:db8:64::", 96), prefix("2001:db8::", 32),
                                       prefix("2001:db8:64::", 96)};
  EXPECT_EQ(prefixes.add(found).added.size(), 2u);
  EXPECT_TRUE(prefixes.add(found).added.empty());
  for (const Case &c : cases) {
    EXPECT_EQ(reaches(c.address), c.after) << c.address;
  }
  // Under two prefixes at once: each embedding, each once; at /32 it spells
  // 0.100.0.0, which nobody can connect to, and is left out.
  auto both = prefixes.embeddedIPv4s("2001:db8:64::c633:6414");
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"198.51.100.20"}));
  prefixes.add({prefix("2001:db8:6464::", 96)});
  both = prefixes.embeddedIPv4s("2001:db8:6464::c633:6414");
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"100.100.0.0", "198.51.100.20"}));
  for (const std::string_view text : {"198.51.100.20", "64:ff9b::c633:6414%eth0", "", "x:"}) {
    EXPECT_TRUE(prefixes.embeddedIPv4s(text).empty()) << text;
  }
}

// 2001:db8:<group>:<n>::/96.
Nat64Prefix numbered(int group, int n) {
  IPv6Bytes bytes{
      0x20, 0x01, 0x0d, 0xb8, 0, static_cast<std::uint8_t>(group), 0, static_cast<std::uint8_t>(n)};
  return *Nat64Prefix::of(bytes, 96);
}
// A router of link 2, fe80::<n>.
Nat64Prefixes::Router router(int n) {
  IPv6Bytes address{0xfe, 0x80};
  address[15] = static_cast<std::uint8_t>(n);
  return {2, address};
}

bool reaches(const Nat64Prefixes &prefixes, std::string_view address, std::string_view embedded) {
  const auto all = prefixes.embeddedIPv4s(address);
  return std::find(all.begin(), all.end(), embedded) != all.end();
}

// A prefix once held is kept: past a teller's bound a new one is refused,
// never an old one pushed out, and no teller's bound touches another's (the
// resolver's, each router's) nor the standard ones.
TEST(Nat64Prefixes, PastItsBoundATellerIsRefusedItsNewPrefixesAndKeepsItsOld) {
  constexpr int bound = static_cast<int>(Nat64Prefixes::maxFound);
  struct Step {
    const char *name;
    std::optional<Nat64Prefixes::Router> router; // none: the resolver
    std::vector<Nat64Prefix> found;
    std::size_t added;
    std::size_t refused;
  };
  std::vector<Nat64Prefix> hostFills;
  std::vector<Nat64Prefix> hostFlood;
  std::vector<Nat64Prefix> resolverFills;
  for (int n = 0; n < bound; ++n) {
    hostFills.push_back(numbered(1, n));
    resolverFills.push_back(numbered(3, n));
  }
  for (int n = 0; n < 80; ++n) {
    hostFlood.push_back(numbered(2, n));
  }
  const Step steps[] = {
      {"a host fills its own room", router(7), hostFills, bound, 0},
      {"80 fresh ones from it, named twice: each refused once", router(7),
       [&] {
         auto twice = hostFlood;
         twice.insert(twice.end(), hostFlood.begin(), hostFlood.end());
         return twice;
       }(),
       0, 80},
      {"the network's router, after the host: its own room", router(1), {numbered(5, 0)}, 1, 0},
      {"those held, again: neither added nor refused", router(7), hostFills, 0, 0},
      {"the standard ones are always held",
       router(1),
       {wellKnownNat64Prefix(), localUseNat64Prefix()},
       0,
       0},
      {"the resolver's bound is its own", std::nullopt, resolverFills, bound, 0},
      {"a router's held prefix, answered by the resolver: held",
       std::nullopt,
       {numbered(1, 0)},
       0,
       0},
      {"past the resolver's bound", std::nullopt, {numbered(4, 0)}, 0, 1},
      {"the same address on another link is another router",
       Nat64Prefixes::Router{3, router(7).address},
       {numbered(6, 0)},
       1,
       0},
  };
  Nat64Prefixes prefixes;
  for (const Step &step : steps) {
    const auto result =
        step.router ? prefixes.add(step.found, *step.router) : prefixes.add(step.found);
    EXPECT_EQ(result.added.size(), step.added) << step.name;
    EXPECT_EQ(result.refused.size(), step.refused) << step.name;
  }
  const auto all = prefixes.all();
  ASSERT_EQ(all.size(), 2 + 2 * Nat64Prefixes::maxFound + 2);
  EXPECT_EQ(all[0], wellKnownNat64Prefix());
  EXPECT_EQ(all[1], localUseNat64Prefix());
  for (const auto &kept : {hostFills, resolverFills, {numbered(5, 0)}}) {
    for (const Nat64Prefix &prefix : kept) {
      EXPECT_NE(std::find(all.begin(), all.end(), prefix), all.end()) << prefix.text();
    }
  }
  EXPECT_TRUE(reaches(prefixes, "2001:db8:5:0::c633:6414", "198.51.100.20"));
  // A refused prefix widens nothing: its addresses are judged as written.
  EXPECT_TRUE(prefixes.embeddedIPv4s("2001:db8:2:0::c633:6414").empty());
}

// The case a forger's flood was feared for: a host on the link announces 8
// prefixes, then 9, before the network's router is first heard. The
// router's prefix is taken all the same, so a blocked address under it is
// judged as the address it embeds, and nothing the host sent widens what is
// read out of any other address.
TEST(Nat64Prefixes, ARoutersPrefixAnnouncedAfterAHostsFloodIsStillTaken) {
  Nat64Prefixes prefixes;
  std::vector<Nat64Prefix> forged;
  for (int n = 0; n <= static_cast<int>(Nat64Prefixes::maxFound); ++n) {
    forged.push_back(numbered(9, n));
  }
  const auto host = router(66);
  EXPECT_EQ(prefixes.add(forged, host).refused.size(), 1u);
  EXPECT_FALSE(reaches(prefixes, "2001:db8:100::c633:6414", "198.51.100.20"));
  const auto routers = *Nat64Prefix::of(*parseIPv6("2001:db8:100::"), 96);
  EXPECT_EQ(prefixes.add({routers}, router(1)).added.size(), 1u);
  EXPECT_TRUE(reaches(prefixes, "2001:db8:100::c633:6414", "198.51.100.20"));
  // An answer of 1.0.0.0 spells itself at /32 in 2001:db8:100::10 (bits 32
  // to 63 are 0100:0000); it is read under no held prefix.
  EXPECT_TRUE(prefixes.embeddedIPv4s("2001:db8:100::10").empty());
  for (const std::string_view neighbour : {"2001:db8:100::1", "2001:db8:100:0:1::10"}) {
    EXPECT_TRUE(prefixes.embeddedIPv4s(neighbour).empty()) << neighbour;
  }
}

// A host that forges advertisements from many source addresses fills at
// most maxRouters rooms: past them a new router's prefixes are refused
// (said so), what was held stays held, and nothing is read wider.
TEST(Nat64Prefixes, PastTheRoutersBoundANewRoutersPrefixesAreRefused) {
  Nat64Prefixes prefixes;
  const auto first = *Nat64Prefix::of(*parseIPv6("2001:db8:100::"), 96);
  ASSERT_EQ(prefixes.add({first}, router(1)).added.size(), 1u);
  for (int n = 2; n <= static_cast<int>(Nat64Prefixes::maxRouters); ++n) {
    EXPECT_EQ(prefixes.add({numbered(8, n)}, router(n)).added.size(), 1u) << n;
  }
  const auto late = prefixes.add({numbered(8, 100), first}, router(100));
  EXPECT_TRUE(late.added.empty());
  ASSERT_EQ(late.refused.size(), 1u) << "the held one is held, not refused";
  EXPECT_EQ(late.refused.front(), numbered(8, 100));
  EXPECT_TRUE(late.routersFull);
  EXPECT_EQ(prefixes.all().size(), 2 + Nat64Prefixes::maxRouters);
  EXPECT_TRUE(reaches(prefixes, "2001:db8:100::c633:6414", "198.51.100.20"));
  EXPECT_TRUE(prefixes.embeddedIPv4s("2001:db8:8:100::c633:6414").empty());
  // A router already held still has its own room.
  EXPECT_EQ(prefixes.add({numbered(8, 101)}, router(1)).added.size(), 1u);
}

// No address nobody can connect to is read out of an IPv6 address under a
// prefix that embeds it.
TEST(Nat64Prefixes, NoAddressNobodyCanConnectToIsReadOutOfIPv6) {
  struct Case {
    std::string_view embedded;
    std::string_view wellKnown;  // under 64:ff9b::/96
    std::string_view localUse48; // under 64:ff9b:1::/48
  };
  const Case cases[] = {
      {"0.0.0.0", "64:ff9b::", "64:ff9b:1::"},
      {"0.1.2.3", "64:ff9b::1:203", "64:ff9b:1:1:2:300::"},
      {"127.0.0.1", "64:ff9b::7f00:1", "64:ff9b:1:7f00:0:100::"},
      {"169.254.169.254", "64:ff9b::a9fe:a9fe", "64:ff9b:1:a9fe:a9:fe00::"},
      {"224.0.0.251", "64:ff9b::e000:fb", "64:ff9b:1:e000:0:fb00::"},
      {"239.255.255.250", "64:ff9b::efff:fffa", "64:ff9b:1:efff:ff:fa00::"},
      {"240.0.0.1", "64:ff9b::f000:1", "64:ff9b:1:f000:0:100::"},
      {"255.255.255.255", "64:ff9b::ffff:ffff", "64:ff9b:1:ffff:ff:ff00::"},
  };
  Nat64Prefixes prefixes;
  for (const Case &c : cases) {
    for (const std::string_view address : {c.wellKnown, c.localUse48}) {
      EXPECT_FALSE(reaches(prefixes, address, c.embedded)) << c.embedded << " out of " << address;
    }
  }
  // Its neighbours are read.
  for (const auto &[address, embedded] : std::vector<std::pair<std::string_view, std::string>>{
           {"64:ff9b::100:0", "1.0.0.0"},
           {"64:ff9b::dfff:ffff", "223.255.255.255"},
           {"64:ff9b::a9fd:1", "169.253.0.1"}}) {
    EXPECT_TRUE(reaches(prefixes, address, embedded)) << address;
  }
}

} // namespace
} // namespace qm::net
