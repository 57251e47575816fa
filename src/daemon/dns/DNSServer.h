#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// One DNS endpoint the daemon's own client queries.
struct DNSServer {
  // Numeric IPv4, or numeric IPv6 optionally followed by "%" and a zone.
  std::string address;
  std::uint16_t port = 53;
  // When present, the query socket is bound to this network interface.
  std::optional<std::string> interfaceName;

  bool operator==(const DNSServer &) const = default;

  // 1.1.1.1, 1.0.0.1 and 8.8.8.8 on port 53, in that order.
  static const std::vector<DNSServer> &publicFallback();
};

struct DNSServerHash {
  std::size_t operator()(const DNSServer &server) const;
};

} // namespace qm
