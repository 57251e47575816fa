#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::platform {

// The system's DNS configuration as the daemon's own resolver needs it: the
// global servers and the per-network-service servers with their supplemental
// match domains.
struct SystemDNSSnapshot {
  struct Service {
    std::string id;
    std::vector<std::string> serverAddresses;
    std::optional<std::uint16_t> port;
    std::vector<std::string> supplementalMatchDomains;
    std::optional<std::string> interfaceName;

    bool operator==(const Service &) const = default;
  };

  std::vector<std::string> globalServerAddresses;
  std::optional<std::uint16_t> globalPort;
  std::vector<Service> services;

  bool operator==(const SystemDNSSnapshot &) const = default;

  static SystemDNSSnapshot empty() { return {}; }

  // The global addresses, then every service's addresses in service order,
  // each address once (first occurrence kept).
  std::vector<std::string> resolverAddresses() const {
    std::vector<std::string> out;
    auto add = [&out](const std::string &address) {
      if (std::find(out.begin(), out.end(), address) == out.end()) {
        out.push_back(address);
      }
    };
    for (const auto &address : globalServerAddresses) {
      add(address);
    }
    for (const auto &service : services) {
      for (const auto &address : service.serverAddresses) {
        add(address);
      }
    }
    return out;
  }
};

// The outcome of reading the system configuration.
struct SystemDNSRead {
  enum class Kind {
    ok,         // read, and at least one server address is configured
    degraded,   // the source could only be read in part (or not at all)
    noResolvers // read, but no address is configured anywhere
  };
  Kind kind = Kind::noResolvers;
  SystemDNSSnapshot snapshot;

  // The snapshot callers build a selection from: the one read for ok and
  // degraded, the empty one for noResolvers.
  SystemDNSSnapshot usableSnapshot() const {
    return kind == Kind::noResolvers ? SystemDNSSnapshot::empty() : snapshot;
  }
};

// Where the system's DNS configuration comes from.
class DnsConfig {
public:
  virtual ~DnsConfig() = default;
  virtual SystemDNSRead readSystemDNS() const = 0;
};

} // namespace qm::platform
