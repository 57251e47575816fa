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
// would lift the blocks it carries. Each source has its own bound, past
// which a new prefix is refused: what the local link's routers announce,
// which any host on the link can forge, never pushes out what the resolver
// answered, nor what a router announced before. A prefix refused may be
// the network's own, announced after a forger filled the bound: from then
// on every IPv6 address is judged at each embedding its own bits give, as
// though under a prefix of every length. Read from any thread without a
// lock.
class Nat64Prefixes {
public:
  static constexpr std::size_t maxFound = 8;
  enum class Source { resolver, router };

  struct Added {
    // Not held before, held now.
    std::vector<Nat64Prefix> added;
    // Not held, and past the source's bound: not taken.
    std::vector<Nat64Prefix> refused;
  };

  Nat64Prefixes();

  // Adds those not yet held while the source's bound has room.
  Added add(const std::vector<Nat64Prefix> &found, Source source = Source::resolver);
  std::vector<Nat64Prefix> all() const;

  // The IPv4 addresses (dotted text) `address` reaches through a gateway of
  // one of the prefixes, each once, leaving out those nobody can connect to
  // (isConnectable); none for text that is not IPv6.
  std::vector<std::string> embeddedIPv4s(std::string_view address) const;

private:
  std::mutex addLock_;
  std::vector<Nat64Prefix> found_[2];
  std::atomic<std::shared_ptr<const std::vector<Nat64Prefix>>> prefixes_;
  // Set by the first refusal, kept while the filter runs.
  std::atomic<bool> everyLength_{false};
};

} // namespace qm::net
