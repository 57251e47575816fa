/*
 * Decides whether a flow is encrypted DNS to a listed public resolver and should be dropped. The
 * host and address lists are function-local statics, built on first use, and the spans handed out
 * point into them. A flow is classified by port, then host, then address; targetsListedResolver
 * reports that result alone, while shouldDrop adds the lease, the enforcement switch and the
 * exception for the system resolver.
 */
#include "extension-support/EncryptedDNSPolicy.h"

#include "extension-support/DomainSet.h"
#include "extension-support/MeteredNetworkPolicy.h"

#include <vector>

namespace qm::EncryptedDNSPolicy {

namespace {

const std::vector<std::string> &hostList() {
  static const std::vector<std::string> hosts = {
      "dns.google",
      "cloudflare-dns.com",
      "one.one.one.one",
      "1dot1dot1dot1.cloudflare-dns.com",
      "dns.quad9.net",
      "dns9.quad9.net",
      "dns10.quad9.net",
      "dns11.quad9.net",
      "doh.opendns.com",
      "dns.umbrella.com",
      "dns.adguard-dns.com",
      "dns.nextdns.io",
      "doh.cleanbrowsing.org",
      "dns.mullvad.net",
      "doh.mullvad.net",
      "freedns.controld.com",
      "dns.switch.ch",
      "doh.dns.sb",
  };
  return hosts;
}

// Built from the list by the first caller; C++ runs this initialisation once even when threads
// race to it.
const DomainSet &hostSet() {
  static const DomainSet set(hostList());
  return set;
}

} // namespace

std::span<const std::string> resolverHosts() { return hostList(); }

std::span<const std::string> resolverIPs() {
  static const std::vector<std::string> prefixes = {
      "8.8.8.8/32",
      "8.8.4.4/32",
      "1.1.1.1/32",
      "1.0.0.1/32",
      "1.1.1.2/32",
      "1.0.0.2/32",
      "9.9.9.9/32",
      "149.112.112.112/32",
      "9.9.9.10/32",
      "149.112.112.10/32",
      "9.9.9.11/32",
      "149.112.112.11/32",
      "208.67.222.222/32",
      "208.67.220.220/32",
      "94.140.14.14/32",
      "94.140.15.15/32",
      "185.228.168.168/32",
      "185.228.169.168/32",
      "194.242.2.2/32",
      "76.76.2.0/32",
      "76.76.10.0/32",
      "45.90.28.0/32",
      "2001:4860:4860::8888/128",
      "2001:4860:4860::8844/128",
      "2606:4700:4700::1111/128",
      "2606:4700:4700::1001/128",
      "2620:fe::fe/128",
      "2620:fe::9/128",
      "2620:119:35::35/128",
      "2620:119:53::53/128",
      "2a10:50c0::ad1:ff/128",
      "2a10:50c0::ad2:ff/128",
      "2a07:e340::2/128",
      "2606:1a40::/128",
  };
  return prefixes;
}

bool isEncryptedDNSPort(int port) { return port == 443 || port == 853; }

// The first token is ignored, so an application's identity cannot stand in for the process's own.
// Without a process token the answer is false and `satisfies` is not called.
bool isSystemResolver(const ProcessToken &, const ProcessToken &processToken,
                      const std::function<bool(int)> &satisfies) {
  return processToken && satisfies(*processToken);
}

namespace {

enum class Target { none, host, address };

Target listedTarget(std::optional<std::string_view> host, std::optional<std::string_view> ip,
                    std::optional<int> port) {
  // An absent port does not compare equal to 53, so a flow with an unknown port goes on to the
  // list checks.
  if (port == 53) {
    return Target::none;
  }
  if (hostSet().containsEqualOrUnder(host)) {
    return Target::host;
  }
  static const MeteredNetworkPolicy::PrefixSet resolverPrefixes(resolverIPs());
  if (!ip || !resolverPrefixes.contains(*ip)) {
    return Target::none;
  }
  return !port || isEncryptedDNSPort(*port) ? Target::address : Target::none;
}

} // namespace

bool targetsListedResolver(std::optional<std::string_view> host, std::optional<std::string_view> ip,
                           std::optional<int> port) {
  return listedTarget(host, ip, port) != Target::none;
}

bool shouldDrop(std::optional<std::string_view> host, std::optional<std::string_view> ip,
                std::optional<int> port, bool leaseLive, bool enforcesRules,
                const std::function<bool()> &isSystemResolver) {
  if (!leaseLive || !enforcesRules) {
    return false;
  }
  if (listedTarget(host, ip, port) == Target::none) {
    return false;
  }
  // This calls the callback parameter, which hides the namespace's function of the same name.
  return !isSystemResolver();
}

} // namespace qm::EncryptedDNSPolicy
