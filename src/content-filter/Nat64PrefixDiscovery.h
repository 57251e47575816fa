#pragma once

#include "base/dns/DnsMessage.h"
#include "base/log/RefusalLog.h"
#include "base/net/Nat64Prefixes.h"
#include "content-filter/FilterLog.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qm {

// Finds the NAT64 prefixes the machine's network uses, as its DNS64 tells
// them (the system resolver's AAAA answer for "ipv4only.arpa" embeds the
// name's well-known IPv4 addresses under each) and as its routers announce
// them. What it finds is added to the
// prefixes flows are judged under (never removed: a prefix only adds ways to
// reach a blocked address), and each new one is logged once. Past the
// resolver's bound, or a router's, a new prefix is refused; since any host on
// the link can announce prefixes as fast as it likes, those lines are
// counted per source (the resolver, routers): one whole a minute, the rest
// told in the next.
class Nat64PrefixDiscovery {
public:
  // Sends the query to the system resolver; its reply, none when no reply
  // came in time.
  using Ask = std::function<std::optional<dns::Bytes>(dns::ByteView query)>;

  struct Env {
    Ask ask;
    std::shared_ptr<net::Nat64Prefixes> prefixes;
    FilterLog log;
    std::function<std::uint16_t()> queryId;
    // Monotonic seconds for the lines' counts; the steady clock when empty.
    std::function<double()> now;
  };

  // The answer is asked for again when its TTL ends, within these bounds; a
  // resolver that did not answer is asked again after a minute.
  static constexpr double minimumSeconds = 60;
  static constexpr double maximumSeconds = 3600;
  static constexpr double noTtlSeconds = 600;

  explicit Nat64PrefixDiscovery(Env env);

  // Asks once; the seconds until the next ask.
  double discover();
  // A prefix a router of the local link announced.
  void announced(const net::Nat64Prefix &prefix, const net::Nat64Prefixes::Router &router);

private:
  void logAdded(const net::Nat64Prefixes::Added &result, const net::Nat64Prefixes::Router *router);

  Env env_;
  // At most a source's bound of prefixes is ever found, so each is named;
  // the counts keep a flood of them from filling the log all the same.
  log::RefusalLog foundLines_;
  log::RefusalLog refusedLines_;
};

} // namespace qm
