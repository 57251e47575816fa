#include "content-filter/Nat64PrefixDiscovery.h"

#include "base/dns/DnsQuery.h"

#include <algorithm>
#include <vector>

namespace qm {

namespace {

std::string_view howFound(net::Nat64Prefixes::Source source) {
  return source == net::Nat64Prefixes::Source::router ? "announced by a router"
                                                      : "answered for ipv4only.arpa";
}

std::string_view sourceName(net::Nat64Prefixes::Source source) {
  return source == net::Nat64Prefixes::Source::router ? "routers" : "the resolver";
}

} // namespace

Nat64PrefixDiscovery::Nat64PrefixDiscovery(Env env)
    : env_(std::move(env)), foundLines_([log = env_.log](std::string_view line) { log.info(line); },
                                        env_.now, static_cast<int>(net::Nat64Prefixes::maxFound)),
      refusedLines_([log = env_.log](std::string_view line) { log.error(line); }, env_.now) {}

double Nat64PrefixDiscovery::discover() {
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
  logAdded(env_.prefixes->add(net::prefixesFromIPv4OnlyAnswers(addresses)),
           net::Nat64Prefixes::Source::resolver);
  return answer.ttl ? std::clamp(static_cast<double>(*answer.ttl), minimumSeconds, maximumSeconds)
                    : noTtlSeconds;
}

void Nat64PrefixDiscovery::announced(const net::Nat64Prefix &prefix) {
  constexpr auto source = net::Nat64Prefixes::Source::router;
  logAdded(env_.prefixes->add({prefix}, source), source);
}

void Nat64PrefixDiscovery::logAdded(const net::Nat64Prefixes::Added &result,
                                    net::Nat64Prefixes::Source source) {
  const std::string how(howFound(source));
  for (const net::Nat64Prefix &prefix : result.added) {
    foundLines_.refusedFrom(sourceName(source), "NAT64 prefix found",
                            "NAT64 prefix " + prefix.text() + " found (" + how +
                                "): its addresses are judged as the IPv4 addresses they embed");
  }
  for (const net::Nat64Prefix &prefix : result.refused) {
    refusedLines_.refusedFrom(sourceName(source), "NAT64 prefix refused",
                              "NAT64 prefix " + prefix.text() + " refused (" + how +
                                  "): " + std::to_string(net::Nat64Prefixes::maxFound) + " from " +
                                  std::string(sourceName(source)) +
                                  " are judged already, and each is kept; every IPv6 address "
                                  "is judged at each length its bits embed from now on");
  }
}

} // namespace qm
