/*
 * Supplies the public fallback list, built once on first call, and a hash matching the type's
 * equality.
 */
#include "daemon/dns/DNSServer.h"

#include <functional>

namespace qm {

const std::vector<DNSServer> &DNSServer::publicFallback() {
  static const std::vector<DNSServer> servers{
      {"1.1.1.1", 53, std::nullopt}, {"1.0.0.1", 53, std::nullopt}, {"8.8.8.8", 53, std::nullopt}};
  return servers;
}

std::size_t DNSServerHash::operator()(const DNSServer &server) const {
  std::size_t h = std::hash<std::string>{}(server.address);
  h = h * 31 + server.port;
  // An absent interface adds 0, a present one its hash plus 1.
  h = h * 31 + (server.interfaceName ? std::hash<std::string>{}(*server.interfaceName) + 1 : 0);
  return h;
}

} // namespace qm
