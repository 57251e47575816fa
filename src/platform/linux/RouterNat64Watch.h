#pragma once

#include "base/files/Descriptor.h"
#include "base/net/Nat64Prefixes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::platform {

// The NAT64 prefixes the local link's routers announce (the PREF64 option of
// their advertisements), as the kernel hands router-advertisement options it
// does not use itself to a netlink group: no raw socket needed. Each prefix
// comes with the router that announced it (the link it came on and the
// advertisement's source address, as the kernel tells them), so each
// router's prefixes are bounded apart. Only announcements made while it
// listens are seen.
class RouterNat64Watch {
public:
  RouterNat64Watch() = default;
  RouterNat64Watch(const RouterNat64Watch &) = delete;
  RouterNat64Watch &operator=(const RouterNat64Watch &) = delete;

  // Joins the group; an error text when the kernel refuses.
  std::optional<std::string> open();
  struct Announced {
    net::Nat64Prefix prefix;
    net::Nat64Prefixes::Router router;
  };

  // Reads announcements until `stopping` (asked about every quarter second)
  // says so, handing each prefix to `found`.
  void run(const std::function<bool()> &stopping,
           const std::function<void(const Announced &)> &found);

  // The PREF64 prefixes in one read of the group's netlink messages. A
  // message without its source address is of the link's unnamed router
  // (the address all zero).
  static std::vector<Announced> prefixesIn(std::span<const std::uint8_t> messages);

private:
  files::Descriptor fd_;
};

} // namespace qm::platform
