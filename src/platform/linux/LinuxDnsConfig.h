// Stand-in for the system's dynamic DNS store: Linux keeps its resolvers in resolv.conf.
#pragma once

#include "platform/DnsConfig.h"

#include <string>

namespace qm::platform {

// Reads the global servers from a resolv.conf-style file: "nameserver" lines
// (each address once, in file order) and an optional "port" line that applies
// to all of them. Linux has no per-service DNS state, so there are no services.
class LinuxDnsConfig : public DnsConfig {
public:
  explicit LinuxDnsConfig(std::string resolvConfPath = "/etc/resolv.conf");

  SystemDNSRead readSystemDNS() const override;

  // The same reading from the file's text; nullopt text is an unreadable file.
  static SystemDNSRead fromText(const std::optional<std::string> &text);

private:
  std::string path_;
};

} // namespace qm::platform
