/*
 * Turns a resolver file's text into a snapshot of server addresses and a port. readSystemDNS only
 * fetches the text, and fromText does all the parsing and picks the result's kind, so both entry
 * points judge a file alike.
 */
#include "platform/linux/LinuxDnsConfig.h"

#include "base/files/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qm::platform {
namespace {

constexpr std::size_t kMaxFileBytes = 65536;

std::optional<std::uint16_t> parsePort(const std::string &word) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars stops at the first character it can't use, so the end check refuses "53x". The
  // range check must come before the cast, which would wrap 65536 to 0.
  if (ec != std::errc() || end != word.data() + word.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

} // namespace

LinuxDnsConfig::LinuxDnsConfig(std::string resolvConfPath) : path_(std::move(resolvConfPath)) {}

SystemDNSRead LinuxDnsConfig::readSystemDNS() const {
  return fromText(files::readFile(path_, kMaxFileBytes));
}

SystemDNSRead LinuxDnsConfig::fromText(const std::optional<std::string> &text) {
  if (!text) {
    return {SystemDNSRead::Kind::degraded, SystemDNSSnapshot::empty()};
  }
  SystemDNSSnapshot snapshot;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto comment = line.find_first_of("#;");
    if (comment != std::string::npos) {
      line.erase(comment);
    }
    std::istringstream words(line);
    std::string keyword;
    std::string value;
    // Blank lines, comments and lone keywords stop here; words after the second are ignored.
    if (!(words >> keyword >> value)) {
      continue;
    }
    if (keyword == "nameserver") {
      auto &addresses = snapshot.globalServerAddresses;
      if (std::find(addresses.begin(), addresses.end(), value) == addresses.end()) {
        addresses.push_back(value);
      }
    } else if (keyword == "port") {
      // An invalid port leaves an earlier one in place, and the last valid one wins.
      if (auto port = parsePort(value)) {
        snapshot.globalPort = port;
      }
    }
  }
  if (snapshot.resolverAddresses().empty()) {
    return {SystemDNSRead::Kind::noResolvers, snapshot};
  }
  return {SystemDNSRead::Kind::ok, snapshot};
}

} // namespace qm::platform
