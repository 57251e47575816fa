/*
 * Works out which DNS servers to ask when the configured ones may be services on this machine. A
 * read takes the upstream lists that pass the ownership check, parses them and the configured
 * file, and hands both to a choice that touches no files. That choice swaps local servers for
 * upstream ones, judging each address with the supplied predicate. The default predicate compares
 * addresses as 16 bytes against loopback, unspecified and interface addresses.
 */
#include "platform/linux/UpstreamDnsConfig.h"

#include "base/files/AtomicFile.h"
#include "platform/linux/LinuxDnsConfig.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <utility>

namespace qm::platform {

namespace {

constexpr std::size_t kMaxFileBytes = 65536;
// Debian gives people's accounts ids from 1000 on; the services that write
// these lists run below it.
constexpr uid_t kFirstPersonsUid = 1000;

// An address as 16 bytes (an IPv4 one in its mapped form), without a zone;
// nothing when it is none.
std::optional<std::array<unsigned char, 16>> addressBytes(const std::string &text) {
  // Without a zone, find gives npos and substr keeps the whole text; "fe80::1%eth0" becomes
  // "fe80::1".
  const std::string bare = text.substr(0, text.find('%'));
  std::array<unsigned char, 16> bytes{};
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(&bytes[12], &v4, 4);
    return bytes;
  }
  if (::inet_pton(AF_INET6, bare.c_str(), bytes.data()) == 1) {
    return bytes;
  }
  return std::nullopt;
}

bool isMapped(const std::array<unsigned char, 16> &bytes) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes.data(), prefix, 12) == 0;
}

// Written by a system account alone: not a link, owned below the persons'
// ids, writable by no group or other.
bool onlySystemWrites(const std::string &path) {
  struct stat info {};
  // lstat examines a link itself, where stat would judge its target. A path that cannot be
  // examined counts as not system-written.
  return ::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) &&
         info.st_uid < kFirstPersonsUid && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

UpstreamDnsConfig::UpstreamDnsConfig() : UpstreamDnsConfig(Paths{}) {}

UpstreamDnsConfig::UpstreamDnsConfig(Paths paths, IsLocal isLocal)
    : paths_(std::move(paths)), isLocal_(std::move(isLocal)) {}

SystemDNSRead UpstreamDnsConfig::readSystemDNS() const {
  std::vector<SystemDNSRead> upstreams;
  for (const std::string &path : paths_.upstreamLists) {
    if (auto text = readTrustedList(path)) {
      upstreams.push_back(LinuxDnsConfig::fromText(text));
    }
  }
  return choose(LinuxDnsConfig::fromText(files::readFile(paths_.resolvConf, kMaxFileBytes)),
                upstreams, isLocal_);
}

SystemDNSRead UpstreamDnsConfig::choose(const SystemDNSRead &configured,
                                        const std::vector<SystemDNSRead> &upstreamLists,
                                        const IsLocal &isLocal) {
  const auto &addresses = configured.snapshot.globalServerAddresses;
  // A read that failed, or one with no addresses at all (none_of is true on an empty list), is
  // also returned untouched.
  if (configured.kind != SystemDNSRead::Kind::ok ||
      std::none_of(addresses.begin(), addresses.end(), isLocal)) {
    return configured;
  }
  // Starts empty rather than as a copy, so a port configured for the local stub is not carried
  // over to the upstream servers.
  SystemDNSSnapshot chosen;
  const auto add = [&chosen, &isLocal](const std::string &address) {
    auto &out = chosen.globalServerAddresses;
    if (!isLocal(address) && std::find(out.begin(), out.end(), address) == out.end()) {
      out.push_back(address);
    }
  };
  for (const std::string &address : addresses) {
    if (!isLocal(address)) {
      add(address);
      continue;
    }
    // A second local server runs through the same lists again, but the duplicate check in add
    // keeps it from adding anything.
    for (const SystemDNSRead &list : upstreamLists) {
      for (const std::string &upstream : list.snapshot.globalServerAddresses) {
        add(upstream);
      }
    }
  }
  const bool none = chosen.globalServerAddresses.empty();
  return {none ? SystemDNSRead::Kind::noResolvers : SystemDNSRead::Kind::ok, std::move(chosen)};
}

bool UpstreamDnsConfig::isMachineAddress(const std::string &address) {
  const auto bytes = addressBytes(address);
  if (!bytes) {
    return false;
  }
  static constexpr std::array<unsigned char, 16> unspecified{};
  static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  // Byte 12 is the first IPv4 octet, so the whole 127.x.x.x range matches, and four zero octets
  // match 0.0.0.0.
  if (*bytes == unspecified || *bytes == loopback ||
      (isMapped(*bytes) && ((*bytes)[12] == 127 ||
                            std::all_of(bytes->begin() + 12, bytes->end(),
                                        [](unsigned char b) { return b == 0; })))) {
    return true;
  }
  ifaddrs *interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) {
    return false;
  }
  bool own = false;
  for (const ifaddrs *at = interfaces; at != nullptr && !own; at = at->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (at->ifa_addr == nullptr) {
      continue;
    }
    std::array<unsigned char, 16> mine{};
    if (at->ifa_addr->sa_family == AF_INET) {
      mine[10] = 0xFF;
      mine[11] = 0xFF;
      std::memcpy(&mine[12], &reinterpret_cast<const sockaddr_in *>(at->ifa_addr)->sin_addr, 4);
    } else if (at->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(mine.data(), &reinterpret_cast<const sockaddr_in6 *>(at->ifa_addr)->sin6_addr,
                  16);
    } else {
      continue;
    }
    own = mine == *bytes;
  }
  ::freeifaddrs(interfaces);
  return own;
}

std::optional<std::string> UpstreamDnsConfig::readTrustedList(const std::string &path) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  // The folder matters as much as the file, since whoever can write it can put another file in
  // place. For "/resolv.conf" the folder is "/", as the substring would be empty; a path with no
  // slash is refused.
  if (slash == std::string::npos || !onlySystemWrites(folder) || !onlySystemWrites(path)) {
    return std::nullopt;
  }
  return files::readFile(path, kMaxFileBytes, files::Links::refuse);
}

} // namespace qm::platform
