/*
 * Builds a table of DNS resolvers from the files of a resolver directory and the system's DNS
 * snapshot, then picks the servers for one host name from it. build turns each file into an entry
 * under its domain, each usable match domain of a service into another, and the global servers
 * into the defaults. A link, or a file whose text could not be had, stays in the table as unknown,
 * so that choose can report it or pass over it as the policy says. choose works only from what
 * build stored and does not touch the disk.
 */
#include "daemon/dns/ResolverSelection.h"

#include "extension-support/FilterHostnamePolicy.h"
#include "extension-support/HostName.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>

namespace qm {
namespace {

constexpr std::uint16_t kDefaultPort = 53;

// Lowers ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return text;
}

// The shared host form; "" where that form has none ("" or ".").
std::string normalizedDomain(const std::string &text) {
  return HostName::normalize(text).value_or("");
}

std::vector<std::string> splitWords(const std::string &line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      ++i;
    }
    if (i > start) {
      words.push_back(line.substr(start, i - start));
    }
  }
  return words;
}

// Counts the non-empty stretches between dots, so a trailing dot adds nothing: a.example.com gives
// 3 and example.com. gives 2.
std::size_t labelCount(const std::string &domain) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::size_t end = dot == std::string::npos ? domain.size() : dot;
    if (end > start) {
      ++count;
    }
    if (dot == std::string::npos) {
      return count;
    }
    start = dot + 1;
  }
}

// An absent port becomes 53 here, so later code need not tell an unset port from an explicit 53.
std::vector<DNSServer> serversFor(const std::vector<std::string> &addresses,
                                  std::optional<std::uint16_t> port,
                                  const std::optional<std::string> &interfaceName) {
  std::vector<DNSServer> servers;
  for (const auto &address : addresses) {
    servers.push_back({address, port.value_or(kDefaultPort), interfaceName});
  }
  return servers;
}

} // namespace

ResolverSelection::ParsedFile ResolverSelection::parseResolverFile(const std::string &text) {
  std::vector<std::string> addresses;
  std::uint16_t port = kDefaultPort;
  std::optional<std::string> domain;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t newline = text.find('\n', start);
    std::string line =
        text.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
    // After the last line start becomes size + 1, which ends the loop. A start equal to size is
    // still valid and yields one empty line, as after a trailing newline.
    start = newline == std::string::npos ? text.size() + 1 : newline + 1;
    if (const auto hash = line.find('#'); hash != std::string::npos) {
      line.erase(hash);
    }
    const auto words = splitWords(line);
    if (words.size() < 2) {
      continue;
    }
    const std::string &keyword = words[0];
    const std::string &value = words[1];
    if (keyword == "nameserver") {
      if (std::find(addresses.begin(), addresses.end(), value) == addresses.end()) {
        addresses.push_back(value);
      }
    } else if (keyword == "port") {
      unsigned number = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      // The whole word must be a number in range: 53x, 0 and 99999 all leave the port as it was.
      if (ec == std::errc() && end == value.data() + value.size() && number >= 1 &&
          number <= 65535) {
        port = static_cast<std::uint16_t>(number);
      }
    } else if (keyword == "domain") {
      std::string normalized = normalizedDomain(value);
      // A value that normalizes to nothing, such as a lone dot, clears an earlier domain; build
      // then falls back to the file name.
      domain = normalized.empty() ? std::nullopt : std::optional<std::string>(normalized);
    }
  }
  return {serversFor(addresses, port, std::nullopt), domain};
}

bool ResolverSelection::isLoopbackAddress(const std::string &address) {
  // Cuts off a zone suffix, which inet_pton does not take: ::1%lo becomes ::1. Without a % the
  // find gives npos and the whole text stays.
  const std::string bare = address.substr(0, address.find('%'));
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    return reinterpret_cast<const unsigned char *>(&v4)[0] == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    const unsigned char *b = v6.s6_addr;
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, loopback, 16) == 0) {
      return true;
    }
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, mapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

ResolverSelection ResolverSelection::build(const platform::SystemDNSSnapshot &system,
                                           const std::string &resolverDir,
                                           const ResolverDisk &disk) {
  ResolverSelection selection;
  auto names = disk.list(resolverDir).value_or(std::vector<std::string>{});
  // choose keeps the earlier of two equal matches, so sorting makes the outcome independent of the
  // order in which the disk lists names.
  std::sort(names.begin(), names.end());
  for (const auto &name : names) {
    const std::string path = resolverDir + "/" + name;
    const ResolverLstat info = disk.lstat(path);
    if (!info.present()) {
      continue;
    }
    std::optional<std::string> text;
    // A link is not read: its text stays unset and it ends in the unknown branch below, together
    // with files whose read failed. Directories and other kinds get no entry.
    if (info.kind == ResolverLstat::Kind::file) {
      text = disk.readText(path);
    } else if (info.kind != ResolverLstat::Kind::symlink) {
      continue;
    }
    if (text) {
      auto parsed = parseResolverFile(*text);
      const bool sinkhole =
          !parsed.servers.empty() &&
          std::all_of(parsed.servers.begin(), parsed.servers.end(), [](const DNSServer &server) {
            return server.port == kDefaultPort && isLoopbackAddress(server.address);
          });
      selection.files.push_back({lowered(parsed.domain.value_or(name)), std::move(parsed.servers),
                                 SelectableResolver::Source::file(name),
                                 ResolverProvenance::foreign, sinkhole});
    } else {
      selection.files.push_back({lowered(name),
                                 {},
                                 SelectableResolver::Source::file(name),
                                 ResolverProvenance::unknown,
                                 false});
    }
  }

  auto services = system.services;
  // Sorting by id settles which of two services claiming the same domain is met first; the stable
  // sort keeps the snapshot's order for equal ids.
  std::stable_sort(services.begin(), services.end(),
                   [](const auto &a, const auto &b) { return a.id < b.id; });
  for (const auto &service : services) {
    const auto servers = serversFor(service.serverAddresses, service.port, service.interfaceName);
    for (const auto &matchDomain : service.supplementalMatchDomains) {
      const std::string domain = normalizedDomain(matchDomain);
      if (domain.empty() || servers.empty()) {
        continue;
      }
      selection.supplemental.push_back({domain, servers,
                                        SelectableResolver::Source::service(service.id),
                                        ResolverProvenance::foreign, false});
    }
  }

  selection.defaultServers =
      serversFor(system.globalServerAddresses, system.globalPort, std::nullopt);
  return selection;
}

ResolverSelection::Choice ResolverSelection::choose(const std::string &name, Policy policy) const {
  const SelectableResolver *best = nullptr;
  std::size_t bestLabels = 0;
  int bestPrecedence = 0;
  auto consider = [&](const SelectableResolver &candidate) {
    const bool untrusted =
        candidate.legacySinkholeBody || candidate.provenance == ResolverProvenance::unknown;
    if (policy == Policy::skipUntrusted && untrusted) {
      return;
    }
    if (!candidate.domain || candidate.domain->empty() ||
        !FilterHostnamePolicy::isEqualOrUnder(name, std::span(&*candidate.domain, 1))) {
      return;
    }
    const std::size_t labels = labelCount(*candidate.domain);
    // At equal label counts a plain file (1) beats a service (0), and a sinkhole or unknown file
    // (2) beats both, so under reportUntrusted it is reported rather than hidden by a plain entry.
    const int precedence = candidate.source.kind == SelectableResolver::Source::Kind::service
                               ? 0
                               : (untrusted ? 2 : 1);
    // Both comparisons are strict, so a full tie keeps the entry seen first. For
    // a.sub.example.com, sub.example.com with 3 labels displaces example.com with 2.
    if (best == nullptr || labels > bestLabels ||
        (labels == bestLabels && precedence > bestPrecedence)) {
      best = &candidate;
      bestLabels = labels;
      bestPrecedence = precedence;
    }
  };
  for (const auto &candidate : files) {
    consider(candidate);
  }
  for (const auto &candidate : supplemental) {
    consider(candidate);
  }

  if (best != nullptr) {
    if (best->provenance == ResolverProvenance::unknown) {
      return {Choice::Kind::unknownFile, {}, {}, best->source.name};
    }
    if (best->legacySinkholeBody) {
      return {Choice::Kind::sinkhole, {}, {}, best->source.name};
    }
    // A winner without servers leads to the defaults, not to the next best match.
    if (!best->servers.empty()) {
      return {Choice::Kind::useServers, best->servers, best->source, {}};
    }
  }
  if (!defaultServers.empty()) {
    return {Choice::Kind::useServers, defaultServers, SelectableResolver::Source::global(), {}};
  }
  return {Choice::Kind::fallbackToPublic, {}, {}, {}};
}

} // namespace qm
