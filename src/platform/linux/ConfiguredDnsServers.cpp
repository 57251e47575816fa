/*
 * Gathers the nameservers of resolv.conf files into one list and tells whether an address is in
 * it. Each question first calls refresh(), which one thread at a time carries out, then searches
 * the list last published. Addresses are kept in inet_ntop's form, so that comparing text is
 * enough.
 */
#include "platform/linux/ConfiguredDnsServers.h"

#include "base/files/AtomicFile.h"
#include "base/net/EmbeddedIPv4.h"
#include "platform/linux/LinuxDnsConfig.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <utility>

namespace qm::platform {

namespace {

constexpr std::uint64_t lookIntervalNs = 1'000'000'000ULL;
constexpr std::size_t maxFileBytes = 65536;

// An address as inet_ntop writes it (a mapped one as the IPv4 address it
// maps, a link-local one without its zone); empty when it is none.
std::string packetText(std::string address) {
  // inet_pton takes no zone, so fe80::1%eth0 is parsed as fe80::1.
  if (const auto zone = address.find('%'); zone != std::string::npos) {
    address.erase(zone);
  }
  std::array<unsigned char, 16> bytes{};
  char text[INET6_ADDRSTRLEN] = {};
  const int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(family, address.c_str(), bytes.data()) != 1 ||
      ::inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) {
    return {};
  }
  if (const auto mapped = net::mappedIPv4(text)) {
    return *mapped;
  }
  return text;
}

} // namespace

ConfiguredDnsServers::ConfiguredDnsServers(std::vector<std::string> paths,
                                           std::shared_ptr<const Clocks> clocks)
    : paths_(std::move(paths)), clocks_(std::move(clocks)),
      servers_(std::make_shared<const Servers>()) {
  refresh();
}

std::vector<std::string> ConfiguredDnsServers::fromTexts(const std::vector<std::string> &texts) {
  Servers out;
  for (const std::string &text : texts) {
    for (const std::string &address : LinuxDnsConfig::fromText(text).snapshot.resolverAddresses()) {
      std::string written = packetText(address);
      if (!written.empty() && std::find(out.begin(), out.end(), written) == out.end()) {
        out.push_back(std::move(written));
      }
    }
  }
  return out;
}

void ConfiguredDnsServers::refresh() {
  // A thread that finds another one refreshing goes on with the older list instead of waiting.
  std::unique_lock lock(refreshLock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  const std::uint64_t now = clocks_ ? clocks_->uptimeNs() : 0;
  // A reading at 5,000,000,000 ns puts the next look at 6,000,000,000: a call at 5,900,000,000
  // returns here.
  if (clocks_ && now < nextLookNs_) {
    return;
  }
  nextLookNs_ = now + lookIntervalNs;
  std::vector<std::string> texts;
  for (const std::string &path : paths_) {
    if (auto text = files::readFile(path, maxFileBytes)) {
      texts.push_back(std::move(*text));
    }
  }
  // The list is replaced whole, so a search under way keeps the one it loaded, and servers of a
  // file that no longer gives text drop out.
  servers_.store(std::make_shared<const Servers>(fromTexts(texts)));
}

bool ConfiguredDnsServers::contains(std::string_view address) {
  refresh();
  const auto servers = servers_.load();
  return std::find(servers->begin(), servers->end(), address) != servers->end();
}

} // namespace qm::platform
