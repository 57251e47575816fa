#pragma once

// Work done from the stand-in internet's side of the sandbox's link
// (scripts/stand-in-internet names its namespace qm-internet and its end of
// the link qm-inet1): what arrives from there reaches the sandbox as a
// remote host's packets do.

#include "base/files/Descriptor.h"
#include "support/CommandRun.h"
#include "support/FakeDnsServer.h"
#include "support/SocketAddress.h"

#include <array>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace qm::testing {

// Runs `work` on a thread of its own inside the stand-in internet's network
// namespace; not at all when it cannot enter it.
inline void onStandIn(const std::function<void()> &work) {
  std::thread([&] {
    const files::Descriptor internet(::open("/run/netns/qm-internet", O_RDONLY | O_CLOEXEC));
    if (internet && ::setns(internet.get(), CLONE_NEWNET) == 0) {
      work();
    }
  }).join();
}

// A DNS server of the test's own on the stand-in internet: its sockets are
// made in that namespace, so its answers reach the sandbox over the pair as a
// remote server's do, and the filter learns from them.
inline std::unique_ptr<fakes::FakeDnsServer> dnsServerOnStandIn(const std::string &address) {
  std::unique_ptr<fakes::FakeDnsServer> server;
  onStandIn([&] {
    try {
      server = std::make_unique<fakes::FakeDnsServer>(address, 53);
    } catch (const std::exception &) {
    }
  });
  return server;
}

// The machine's DNS server, as the network's: a stand-in internet (built by
// `script`, whose servers program `servers` serves nothing a test asks for)
// with the test's own server on 198.51.100.54, which /etc/resolv.conf then
// names. The daemon never asks a server on this machine for the policy's
// names (every account can fill a local server's cache), so a test whose
// daemon resolves them needs one off it. None when it could not be made.
inline std::unique_ptr<fakes::FakeDnsServer> networksDnsServer(const std::string &script,
                                                               const std::string &servers) {
  if (runCommand({script, "--", servers, "--tcp", "198.51.100.99:80"}).exitStatus != 0) {
    return nullptr;
  }
  auto server = dnsServerOnStandIn("198.51.100.54");
  if (server) {
    std::ofstream("/etc/resolv.conf") << "nameserver " << server->address() << "\n";
  }
  return server;
}

// Has the stand-in internet answer every address under `prefix` itself, as
// a network that routes it to its NAT64 gateway does.
inline CommandOutcome serveOnStandIn(const std::string &prefix) {
  return runCommand(
      {"ip", "-n", "qm-internet", "-6", "route", "add", "local", prefix, "dev", "lo"});
}

// The first 96 bits of an IPv6 address: a NAT64 prefix of that length.
using Prefix96 = std::array<std::uint8_t, 12>;

// 2001:db8:<a>:<b>::/96.
inline Prefix96 prefixOf(std::uint16_t a, std::uint16_t b) {
  return {0x20,
          0x01,
          0x0d,
          0xb8,
          static_cast<std::uint8_t>(a >> 8),
          static_cast<std::uint8_t>(a),
          static_cast<std::uint8_t>(b >> 8),
          static_cast<std::uint8_t>(b)};
}

// Two hosts on the stand-in internet's side of the link, each with a
// link-local address of its own: the network's router, and another host that
// may forge announcements.
inline const std::string linkRouter = "fe80::1:1";
inline const std::string linkOtherHost = "fe80::66:66";

// Gives the stand-in's end of the link both hosts' addresses; what `ip` said
// when it could not.
inline std::optional<std::string> addTheLinksHosts() {
  for (const std::string &address : {linkRouter, linkOtherHost}) {
    const auto added = runCommand({"ip", "-n", "qm-internet", "-6", "addr", "add", address + "/64",
                                   "dev", "qm-inet1", "nodad"});
    if (added.exitStatus != 0) {
      return added.output;
    }
  }
  return std::nullopt;
}

// A router advertisement from the stand-in internet's side of the link that
// is no default router and announces each prefix as a /96 NAT64 prefix
// (PREF64 options), sent from `source` (a link-local address there; when
// empty, the one the kernel picks). Whether it was sent.
inline bool advertiseNat64Prefixes(const std::vector<Prefix96> &prefixes,
                                   const std::string &source = {}) {
  bool sent = false;
  onStandIn([&] {
    const files::Descriptor fd(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    const int hops = 255;
    const unsigned link = ::if_nametoindex("qm-inet1");
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &link, sizeof link);
    if (!source.empty()) {
      const auto from = SocketAddress::of(source, 0, link);
      if (::bind(fd.get(), from.get(), from.length) != 0) {
        return;
      }
    }
    // Type 134; no hop limit, flags, router lifetime or timers.
    std::vector<std::uint8_t> advert{134, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const Prefix96 &prefix : prefixes) {
      // A lifetime of 1,800 s, prefix-length code 0 (96 bits).
      advert.insert(advert.end(), {38, 2, 0x07, 0x08});
      advert.insert(advert.end(), prefix.begin(), prefix.end());
    }
    const auto allNodes = SocketAddress::of("ff02::1", 0, link);
    sent = ::sendto(fd.get(), advert.data(), advert.size(), 0, allNodes.get(), allNodes.length) ==
           static_cast<ssize_t>(advert.size());
  });
  return sent;
}

} // namespace qm::testing
