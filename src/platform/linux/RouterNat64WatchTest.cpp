/*
 * Feeds hand-built netlink messages to RouterNat64Watch::prefixesIn and compares the prefixes and
 * routers it finds, as text. pref64 builds one option, message wraps options in the kernel's
 * layout, and joined strings options or whole messages together. No socket is opened, so the cases
 * can hold broken lengths that a kernel would not send.
 */
#include "platform/linux/RouterNat64Watch.h"

#include <cstring>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>

namespace qm::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A PREF64 option for 2001:db8:64::/96 (code 0), or /48 (code 3).
Bytes pref64(std::uint8_t code, std::uint8_t fifth = 0x00) {
  // Type 38, then a length of 2 units of 8 bytes, 16 in all. The next two bytes share a lifetime
  // and, in the low three bits, the prefix length code: 0x0708 is 1800 seconds with code 0.
  // `fifth` is the prefix's fifth byte, so 0x01 gives 2001:db8:164::.
  return {38,    2,    0x07, static_cast<std::uint8_t>(0x08 | code),
          0x20,  0x01, 0x0d, 0xb8,
          fifth, 0x64, 0,    0,
          0,     0,    0,    0};
}

// One kernel message carrying `options` of an ICMPv6 message of `type`, on
// link 2, from `source` (its last byte; 0 for a message without the
// attribute), as the kernel lays it out; `claimed` overrides the options'
// length it states.
Bytes message(const Bytes &options, std::uint8_t type = ND_ROUTER_ADVERT,
              std::optional<std::uint16_t> claimed = std::nullopt, std::uint8_t source = 1) {
  nduseroptmsg header{};
  header.nduseropt_family = AF_INET6;
  header.nduseropt_icmp_type = type;
  header.nduseropt_ifindex = 2;
  // A claimed 64 is too long for one PREF64 option: 16 bytes of options and 20 of attribute leave
  // 36 after the header.
  header.nduseropt_opts_len = claimed.value_or(static_cast<std::uint16_t>(options.size()));
  // Padded before the attribute is added, because the reader looks for attributes at the aligned
  // offset.
  Bytes body(NLMSG_ALIGN(sizeof header + options.size()));
  std::memcpy(body.data(), &header, sizeof header);
  std::memcpy(body.data() + sizeof header, options.data(), options.size());
  if (source != 0) {
    // RTA_LENGTH counts the attribute's own header as well: 4 + 16 = 20.
    rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(16)), NDUSEROPT_SRCADDR};
    Bytes address(16);
    address[0] = 0xfe;
    address[1] = 0x80;
    address[15] = source;
    body.resize(body.size() + sizeof attribute);
    std::memcpy(body.data() + body.size() - sizeof attribute, &attribute, sizeof attribute);
    body.insert(body.end(), address.begin(), address.end());
  }
  nlmsghdr outer{};
  outer.nlmsg_type = RTM_NEWNDUSEROPT;
  // The stated length leaves out the padding that `out` may carry at its end.
  outer.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  Bytes out(NLMSG_ALIGN(outer.nlmsg_len));
  std::memcpy(out.data(), &outer, sizeof outer);
  std::memcpy(out.data() + NLMSG_HDRLEN, body.data(), body.size());
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Each prefix with the router that announced it: its link and source
// address.
TEST(RouterNat64Watch, ReadsThePref64OptionsOfRouterAdvertisements) {
  // A DNS server option of 3 units, 24 bytes, which the reader has to step over to reach the
  // PREF64 option behind it.
  const Bytes rdnss{25, 3, 0, 0, 0, 0, 0, 60, 0x20, 0x01, 0x0d, 0xb8,
                    0,  0, 0, 0, 0, 0, 0, 0,  0,    0,    0,    1};
  struct Case {
    const char *name;
    Bytes messages;
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {"among other options",
       message(joined({rdnss, pref64(0)})),
       {"2001:db8:64::/96 from fe80::1 on link 2"}},
      {"two messages from two routers",
       joined({message(pref64(0)), message(pref64(3, 0x01), ND_ROUTER_ADVERT, std::nullopt, 9)}),
       {"2001:db8:64::/96 from fe80::1 on link 2", "2001:db8:164::/48 from fe80::9 on link 2"}},
      {"no source address: the link's unnamed router",
       message(pref64(0), ND_ROUTER_ADVERT, std::nullopt, 0),
       {"2001:db8:64::/96 from :: on link 2"}},
      {"not of an advertisement", message(pref64(0), ND_NEIGHBOR_ADVERT), {}},
      {"options longer than the message", message(pref64(0), ND_ROUTER_ADVERT, 64), {}},
      {"an option longer than the rest",
       [] {
         auto cut = pref64(0);
         // The length byte still says 16 bytes, but only 8 are left.
         cut.resize(8);
         return message(cut);
       }(),
       {}},
      {"a message cut short",
       [] {
         auto cut = message(pref64(0));
         // nlmsg_len keeps its old value, now 4 more than the bytes given, so the whole message is
         // dropped.
         cut.resize(cut.size() - 4);
         return cut;
       }(),
       {}},
      {"an option of length 0 ends the reading",
       message(joined({Bytes{38, 0, 0, 0, 0, 0, 0, 0}, pref64(0)})),
       {}},
      {"nothing", {}, {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> found;
    for (const auto &announced : RouterNat64Watch::prefixesIn(c.messages)) {
      found.push_back(announced.prefix.text() + " from " + announced.router.text());
    }
    EXPECT_EQ(found, c.prefixes) << c.name;
  }
}

} // namespace
} // namespace qm::platform
