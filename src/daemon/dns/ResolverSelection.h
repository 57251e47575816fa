#pragma once

#include "daemon/dns/DNSServer.h"
#include "daemon/dns/ResolverDisk.h"
#include "platform/DnsConfig.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

enum class ResolverProvenance {
  foreign, // a readable regular resolver file, or a network-service entry
  unknown  // a resolver file that is a symbolic link or could not be read
};

struct SelectableResolver {
  struct Source {
    enum class Kind { file, service, global };
    Kind kind = Kind::global;
    // The file name for file, the service id for service.
    std::string name;

    bool operator==(const Source &) const = default;
    static Source file(std::string name) { return {Kind::file, std::move(name)}; }
    static Source service(std::string id) { return {Kind::service, std::move(id)}; }
    static Source global() { return {Kind::global, {}}; }
  };

  std::optional<std::string> domain;
  std::vector<DNSServer> servers;
  Source source;
  ResolverProvenance provenance = ResolverProvenance::foreign;
  // At least one server, and every server a loopback address on port 53:
  // the file sinkholes its domain.
  bool legacySinkholeBody = false;

  bool operator==(const SelectableResolver &) const = default;
};

// Which servers answer for which names, rebuilt from the system configuration
// and the resolver directory on every build.
struct ResolverSelection {
  enum class Policy {
    reportUntrusted, // every entry competes; a winning sinkhole or unknown file is reported
    skipUntrusted    // sinkhole and unknown files never compete
  };

  struct Choice {
    enum class Kind { useServers, sinkhole, unknownFile, fallbackToPublic };
    Kind kind = Kind::fallbackToPublic;
    std::vector<DNSServer> servers;    // useServers
    SelectableResolver::Source source; // useServers
    std::string fileName;              // sinkhole, unknownFile

    bool operator==(const Choice &) const = default;
  };

  struct ParsedFile {
    std::vector<DNSServer> servers;
    std::optional<std::string> domain;
  };

  std::vector<SelectableResolver> files;
  std::vector<SelectableResolver> supplemental;
  std::vector<DNSServer> defaultServers;

  bool operator==(const ResolverSelection &) const = default;

  static ResolverSelection build(const platform::SystemDNSSnapshot &system,
                                 const std::string &resolverDir, const ResolverDisk &disk);
  static ParsedFile parseResolverFile(const std::string &text);
  static bool isLoopbackAddress(const std::string &address);

  // The servers for one name, by the longest label-wise domain suffix.
  Choice choose(const std::string &name, Policy policy) const;
};

} // namespace qm
