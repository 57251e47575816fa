/*
 * Turns the router-advertisement options sent to a netlink group into NAT64 prefixes, each paired
 * with its router. open comes first: it joins the group and sets the receive timeout that run
 * relies on. run hands the bytes of one read at a time to prefixesIn, which walks the netlink
 * messages, the options inside a message and, through sourceAddress, the attributes behind them.
 * prefixesIn keeps no state, so it works on bytes from any source.
 */
#include "platform/linux/RouterNat64Watch.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace qm::platform {

std::optional<std::string> RouterNat64Watch::open() {
  fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd_) {
    return std::string("cannot open a route netlink socket: ") + std::strerror(errno);
  }
  // nl_groups is a bit mask in which group n is bit n - 1, hence the shift by one less.
  sockaddr_nl where{};
  where.nl_family = AF_NETLINK;
  where.nl_groups = 1u << (RTNLGRP_ND_USEROPT - 1);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
    return std::string("cannot join the router-advertisement options' group: ") +
           std::strerror(errno);
  }
  const timeval wake{0, 250'000};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  return std::nullopt;
}

void RouterNat64Watch::run(const std::function<bool()> &stopping,
                           const std::function<void(const Announced &)> &found) {
  std::vector<std::uint8_t> buffer(16384);
  while (!stopping()) {
    // Waits no longer than the timeout set in open; without it a quiet link would block here and
    // `stopping` would not be asked again.
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      continue;
    }
    for (const auto &announced : prefixesIn({buffer.data(), static_cast<std::size_t>(got)})) {
      found(announced);
    }
  }
}

namespace {

// The advertisement's source address, from the attributes that follow the
// options (NDUSEROPT_SRCADDR); all zero when none is there.
net::IPv6Bytes sourceAddress(std::span<const std::uint8_t> attributes) {
  net::IPv6Bytes address{};
  while (attributes.size() >= sizeof(rtattr)) {
    rtattr attribute{};
    // Copied out, not cast, as the bytes may not be aligned for the struct.
    std::memcpy(&attribute, attributes.data(), sizeof attribute);
    // A length of 0 would keep the walk in place, and one past the end would read outside the
    // message.
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > attributes.size()) {
      break;
    }
    if (attribute.rta_type == NDUSEROPT_SRCADDR &&
        attribute.rta_len - RTA_LENGTH(0) == address.size()) {
      std::memcpy(address.data(), attributes.data() + RTA_LENGTH(0), address.size());
      return address;
    }
    const std::size_t next = RTA_ALIGN(attribute.rta_len);
    if (next >= attributes.size()) {
      break;
    }
    attributes = attributes.subspan(next);
  }
  return address;
}

} // namespace

std::vector<RouterNat64Watch::Announced>
RouterNat64Watch::prefixesIn(std::span<const std::uint8_t> messages) {
  std::vector<Announced> out;
  std::size_t at = 0;
  // Each message's header and lengths are checked against what was read
  // before they are followed.
  while (messages.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, messages.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > messages.size() - at) {
      break;
    }
    const auto body = messages.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    nduseroptmsg options{};
    if (header.nlmsg_type == RTM_NEWNDUSEROPT && body.size() >= sizeof options) {
      std::memcpy(&options, body.data(), sizeof options);
      if (options.nduseropt_family == AF_INET6 && options.nduseropt_icmp_type == ND_ROUTER_ADVERT &&
          options.nduseropt_opts_len <= body.size() - sizeof options) {
        auto rest = body.subspan(sizeof options, options.nduseropt_opts_len);
        // Attributes start at a multiple of 4 counted from the body's start: 16 bytes of header
        // and 24 of options put them at 40.
        const std::size_t attributesAt = NLMSG_ALIGN(sizeof options + options.nduseropt_opts_len);
        const net::Nat64Prefixes::Router router{
            static_cast<unsigned>(options.nduseropt_ifindex),
            sourceAddress(attributesAt < body.size() ? body.subspan(attributesAt)
                                                     : std::span<const std::uint8_t>{})};
        // The second byte counts units of 8 bytes, so 2 means 16. Zero must end the loop, since
        // `rest` would never shrink.
        while (rest.size() >= 2 && rest[1] != 0 && rest[1] * 8u <= rest.size()) {
          if (const auto prefix = net::pref64Option(rest.first(rest[1] * 8u))) {
            out.push_back({*prefix, router});
          }
          rest = rest.subspan(rest[1] * 8u);
        }
      }
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
    // Padding can carry `at` past the end when the last message is unpadded (61 bytes move it to
    // 64); the subtraction in the loop's condition would then wrap.
    if (at > messages.size()) {
      break;
    }
  }
  return out;
}

} // namespace qm::platform
