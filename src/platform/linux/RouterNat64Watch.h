#pragma once

#include "base/files/Descriptor.h"
#include "base/net/Nat64Prefix.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::platform {

// The NAT64 prefixes the local link's routers announce (the PREF64 option of
// their advertisements), as the kernel hands router-advertisement options it
// does not use itself to a netlink group: no raw socket needed. Only
// announcements made while it listens are seen.
class RouterNat64Watch {
public:
  RouterNat64Watch() = default;
  RouterNat64Watch(const RouterNat64Watch &) = delete;
  RouterNat64Watch &operator=(const RouterNat64Watch &) = delete;

  // Joins the group; an error text when the kernel refuses.
  std::optional<std::string> open();
  // Reads announcements until `stopping` (asked about every quarter second)
  // says so, handing each prefix to `found`.
  void run(const std::function<bool()> &stopping,
           const std::function<void(const net::Nat64Prefix &)> &found);

  // The PREF64 prefixes in one read of the group's netlink messages.
  static std::vector<net::Nat64Prefix> prefixesIn(std::span<const std::uint8_t> messages);

private:
  files::Descriptor fd_;
};

} // namespace qm::platform
