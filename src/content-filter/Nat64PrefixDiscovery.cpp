#include "content-filter/Nat64PrefixDiscovery.h"

#include "base/dns/DnsQuery.h"

#include <algorithm>
#include <vector>

namespace qm {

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
           "answered for ipv4only.arpa");
  return answer.ttl ? std::clamp(static_cast<double>(*answer.ttl), minimumSeconds, maximumSeconds)
                    : noTtlSeconds;
}

void Nat64PrefixDiscovery::announced(const net::Nat64Prefix &prefix) {
  logAdded(env_.prefixes->add({prefix}, net::Nat64Prefixes::Source::router),
           "announced by a router");
}

void Nat64PrefixDiscovery::logAdded(const std::vector<net::Nat64Prefix> &added,
                                    std::string_view how) {
  for (const net::Nat64Prefix &prefix : added) {
    env_.log.info("NAT64 prefix " + prefix.text() + " found (" + std::string(how) +
                  "): its addresses are judged as the IPv4 addresses they embed");
  }
}

} // namespace qm
