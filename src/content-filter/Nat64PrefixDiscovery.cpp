/*
 * Learns NAT64 prefixes from two sources and adds them to the one set shared through
 * env_.prefixes. discover() reads them out of the resolver's answer, while announced() takes a
 * single one from a router. Both pass the set's result to logAdded, which names what was added and
 * what was refused. discover() neither waits nor repeats; it returns the seconds its caller should
 * let pass before the next call.
 */
#include "content-filter/Nat64PrefixDiscovery.h"

#include "base/dns/DnsQuery.h"

#include <algorithm>
#include <vector>

namespace qm {

namespace {

// At most this many prefixes are ever found, so each is named.
constexpr std::size_t everFound =
    net::Nat64Prefixes::maxFound * (1 + net::Nat64Prefixes::maxRouters);

} // namespace

// The log callbacks copy env_.log, not env.log, because env has been moved from by then. This
// needs env_ to stay declared before both logs.
Nat64PrefixDiscovery::Nat64PrefixDiscovery(Env env)
    : env_(std::move(env)), foundLines_([log = env_.log](std::string_view line) { log.info(line); },
                                        env_.now, static_cast<int>(everFound)),
      refusedLines_([log = env_.log](std::string_view line) { log.error(line); }, env_.now) {}

double Nat64PrefixDiscovery::discover() {
  // The same id goes into the query and into the check of the reply, so a reply to another query
  // is turned away.
  const std::uint16_t id = env_.queryId ? env_.queryId() : 0;
  const auto query = dns::buildQuery(id, net::ipv4OnlyName, dns::kTypeAAAA);
  const auto reply = env_.ask ? env_.ask(*query) : std::nullopt;
  if (!reply) {
    return minimumSeconds;
  }
  // Read as every answer is: the reply to this query, its chain followed.
  const auto answer = dns::validateMessage(*reply, id, net::ipv4OnlyName, dns::kTypeAAAA);
  if (answer.kind != dns::Validated::Kind::answer) {
    return minimumSeconds;
  }
  std::vector<net::IPv6Bytes> addresses;
  for (const std::string &address : answer.addresses) {
    if (const auto bytes = net::parseIPv6(address)) {
      addresses.push_back(*bytes);
    }
  }
  // The null router marks the resolver as the source, for the set's bound and for the wording of
  // the lines.
  logAdded(env_.prefixes->add(net::prefixesFromIPv4OnlyAnswers(addresses)), nullptr);
  // A TTL of 5 becomes 60, 1800 stays, and 86400 becomes 3600; only an answer without a TTL takes
  // noTtlSeconds.
  return answer.ttl ? std::clamp(static_cast<double>(*answer.ttl), minimumSeconds, maximumSeconds)
                    : noTtlSeconds;
}

void Nat64PrefixDiscovery::announced(const net::Nat64Prefix &prefix,
                                     const net::Nat64Prefixes::Router &router) {
  logAdded(env_.prefixes->add({prefix}, router), &router);
}

void Nat64PrefixDiscovery::logAdded(const net::Nat64Prefixes::Added &result,
                                    const net::Nat64Prefixes::Router *router) {
  const std::string how =
      router ? "announced by the router " + router->text() : "answered for ipv4only.arpa";
  // Routers share one source name, so a host that announces under many addresses still gets a
  // single count.
  const std::string_view source = router ? "routers" : "the resolver";
  for (const net::Nat64Prefix &prefix : result.added) {
    foundLines_.refusedFrom(source, "NAT64 prefix found",
                            "NAT64 prefix " + prefix.text() + " found (" + how +
                                "): its addresses are judged as the IPv4 addresses they embed");
  }
  const std::string bound = std::to_string(net::Nat64Prefixes::maxFound);
  // A refusal has two causes: too many routers hold prefixes already, or this source has used up
  // its own bound.
  const std::string why =
      result.routersFull
          ? std::to_string(net::Nat64Prefixes::maxRouters) +
                " other routers' prefixes are judged already"
          : bound + " from " + (router ? "this router" : "the resolver") + " are judged already";
  for (const net::Nat64Prefix &prefix : result.refused) {
    refusedLines_.refusedFrom(source, "NAT64 prefix refused",
                              "NAT64 prefix " + prefix.text() + " refused (" + how + "): " + why +
                                  ", and each is kept; its addresses are judged as written");
  }
}

} // namespace qm
