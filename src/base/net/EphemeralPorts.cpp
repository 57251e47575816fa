/*
 * Chooses a local port from the kernel's ephemeral range and binds a socket to it. parse() turns
 * the two kernel settings into a range and a list of reserved spans, lendable() tests a port
 * against both, and nth() maps a start and a step to a port. bindChosenPort() walks those steps
 * until a bind succeeds, and boundPort() reads back the port a socket has.
 */
#include "base/net/EphemeralPorts.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace qm::net {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint16_t> portOf(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: an empty text, a sign, trailing characters or a number too
  // large for a port all give none.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string readAll(const char *path) {
  // A file that cannot be opened reads as empty text, which parse() accepts.
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace

EphemeralPorts EphemeralPorts::parse(std::string_view range, std::string_view reservedPorts) {
  EphemeralPorts ports;
  range = trimmed(range);
  const auto gap = range.find_first_of(" \t");
  if (gap != std::string_view::npos) {
    const auto low = portOf(range.substr(0, gap));
    const auto high = portOf(trimmed(range.substr(gap)));
    // Both ends are taken together or not at all; with a bad pair, low and high keep the values
    // they were constructed with.
    if (low && high && *low > 0 && *low <= *high) {
      ports.low = *low;
      ports.high = *high;
    }
  }
  reservedPorts = trimmed(reservedPorts);
  // "8080,9000-9010" becomes the spans 8080 to 8080 and 9000 to 9010. A malformed or reversed span
  // is skipped and the rest of the list still counts.
  while (!reservedPorts.empty()) {
    const auto comma = reservedPorts.find(',');
    const std::string_view span = trimmed(reservedPorts.substr(0, comma));
    reservedPorts = comma == std::string_view::npos ? "" : reservedPorts.substr(comma + 1);
    const auto dash = span.find('-');
    const auto first = portOf(span.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : portOf(span.substr(dash + 1));
    if (first && last && *first <= *last) {
      ports.reserved.emplace_back(*first, *last);
    }
  }
  return ports;
}

EphemeralPorts EphemeralPorts::ofThisNamespace() {
  return parse(readAll("/proc/sys/net/ipv4/ip_local_port_range"),
               readAll("/proc/sys/net/ipv4/ip_local_reserved_ports"));
}

bool EphemeralPorts::lendable(std::uint16_t port) const {
  if (port < low || port > high) {
    return false;
  }
  for (const auto &[first, last] : reserved) {
    if (port >= first && port <= last) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint16_t> EphemeralPorts::nth(std::uint32_t start, std::uint32_t n) const {
  // Start and step are reduced separately so that their sum cannot overflow 32 bits. With low
  // 40000, a size() of 10, start 7 and n 5, the port is 40000 + 12 % 10 = 40002.
  const auto port = static_cast<std::uint16_t>(low + (start % size() + n % size()) % size());
  return lendable(port) ? std::optional(port) : std::nullopt;
}

std::optional<std::uint16_t> bindChosenPort(int fd, int family, const EphemeralPorts &ports,
                                            std::uint32_t start) {
  // One full turn through the range from start, wrapping at its end, so each port comes up once;
  // reserved ports are passed over.
  for (std::uint32_t n = 0; n < ports.size(); ++n) {
    const auto port = ports.nth(start, n);
    if (!port) {
      continue;
    }
    int rc;
    // Any family other than AF_INET6 is bound as IPv4, so the caller must pass the family the
    // socket was made with.
    if (family == AF_INET6) {
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      any.sin6_port = htons(*port);
      rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any);
    } else {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      any.sin_port = htons(*port);
      rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any);
    }
    if (rc == 0) {
      return port;
    }
    // A port that is in use or not permitted says nothing about the next one, so the walk goes on.
    if (errno != EADDRINUSE && errno != EACCES) {
      return std::nullopt; // the socket itself cannot be bound
    }
  }
  return std::nullopt;
}

std::uint16_t boundPort(int fd) {
  // Large enough for either family, which is known only after the call.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    // 0 stands for a failed query or another family, and an unbound socket's port reads as 0 as
    // well.
    return 0;
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
  }
  return 0;
}

} // namespace qm::net
