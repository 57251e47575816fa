#pragma once

#include "base/net/Nat64Prefix.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

// The NAT64 prefixes a flow's address is judged under: the well-known and
// the local-use one always (the latter at every length a network may take
// inside it), and those the machine's network was found to use. A prefix
// found only adds ways to reach a blocked address, so finding one never
// lifts a block, and one found is kept while the filter runs: dropping it
// would lift the blocks it carries. An address is read as the IPv4 address
// its bits embed under these prefixes only: almost every IPv6 address
// spells some IPv4 address at some length, so reading one elsewhere would
// refuse whatever a blocked answer happens to spell.
//
// What the resolver answered has a bound of its own, and so has each router
// of the local link (its link and its advertisements' source address): any
// host there can announce prefixes, but only from its own addresses' room,
// so its flood never pushes out what the resolver answered or another router
// announced, nor keeps out a router it did not fill the room of. Up to
// maxRouters routers are held; past that a new router's prefixes are
// refused. Read from any thread without a lock.
class Nat64Prefixes {
public:
  static constexpr std::size_t maxFound = 8;
  static constexpr std::size_t maxRouters = 8;

  // A router of the local link, as its advertisements come: the link's
  // interface index and their source address.
  struct Router {
    unsigned link = 0;
    IPv6Bytes address{};

    bool operator==(const Router &) const = default;
    // "fe80::1 on link 2".
    std::string text() const;
  };

  struct Added {
    // Not held before, held now.
    std::vector<Nat64Prefix> added;
    // Not held, and past the bound: not taken.
    std::vector<Nat64Prefix> refused;
    // Refused because maxRouters other routers are held, not for its own
    // room.
    bool routersFull = false;
  };

  Nat64Prefixes();

  // Adds those not yet held while the teller's bound has room: the
  // resolver's, or the router's.
  Added add(const std::vector<Nat64Prefix> &found);
  Added add(const std::vector<Nat64Prefix> &found, const Router &router);
  std::vector<Nat64Prefix> all() const;

  // The IPv4 addresses (dotted text) `address` reaches through a gateway of
  // one of the prefixes, each once, leaving out those nobody can connect to
  // (isConnectable); none for text that is not IPv6.
  std::vector<std::string> embeddedIPv4s(std::string_view address) const;

private:
  struct Teller {
    Router router;
    std::vector<Nat64Prefix> found;
  };
  Added addTo(Teller &teller, const std::vector<Nat64Prefix> &found);
  void publishLocked();

  std::mutex addLock_;
  Teller resolver_;
  std::vector<Teller> routers_;
  std::atomic<std::shared_ptr<const std::vector<Nat64Prefix>>> prefixes_;
};

} // namespace qm::net
