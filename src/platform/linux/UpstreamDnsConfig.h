#pragma once

#include "platform/DnsConfig.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// The servers the daemon asks for the names it relies on: those of
// /etc/resolv.conf, with a server on this machine (a caching service every
// account asks, such as systemd-resolved's stub on 127.0.0.53 or a dnsmasq on
// 127.0.1.1) replaced by the upstream servers such services list for the
// machine. An account's lookup through a shared cache can put any record
// there, so the daemon never asks one. An upstream list is read only when
// no account but a system one can write it (a regular file and its folder,
// owned by an account below 1000 and writable by no group or other); a
// server on this machine named in it is left out too. With nothing left the
// read says there is no resolver, and the caller asks the public ones.
class UpstreamDnsConfig : public DnsConfig {
public:
  struct Paths {
    std::string resolvConf = "/etc/resolv.conf";
    // systemd-resolved's list of its upstreams, and the one NetworkManager
    // writes beside its own stub.
    std::vector<std::string> upstreamLists = {"/run/systemd/resolve/resolv.conf",
                                              "/run/NetworkManager/no-stub-resolv.conf"};
  };
  // Whether an address (as a resolv.conf writes it) is one of this machine's.
  using IsLocal = std::function<bool(const std::string &address)>;

  // The machine's own files and addresses.
  UpstreamDnsConfig();
  explicit UpstreamDnsConfig(Paths paths, IsLocal isLocal = isMachineAddress);

  SystemDNSRead readSystemDNS() const override;

  // The choice from the configured read and the upstream lists that could be
  // trusted (in order). Where the configured servers name none on this
  // machine, they are kept as they are, their port too; otherwise each local
  // one gives way to the upstreams (asked on port 53, as the service asks
  // them), each address once.
  static SystemDNSRead choose(const SystemDNSRead &configured,
                              const std::vector<SystemDNSRead> &upstreamLists,
                              const IsLocal &isLocal);

  // Loopback, the unspecified address (which names this machine to a
  // resolver) and the addresses of this machine's interfaces.
  static bool isMachineAddress(const std::string &address);

  // The text of an upstream list no person's account can write; nothing
  // when it is missing, a link, or writable by any other.
  static std::optional<std::string> readTrustedList(const std::string &path);

private:
  Paths paths_;
  IsLocal isLocal_;
};

} // namespace qm::platform
