#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::net {

// The ports the kernel lends to sockets that name none, as its network
// namespace is set now: the range, less the ports the administrator
// reserved for services.
struct EphemeralPorts {
  std::uint16_t low = 32768;
  std::uint16_t high = 60999;
  // Inclusive spans, as the kernel lists them.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> reserved;

  // From the texts of ip_local_port_range and ip_local_reserved_ports; a
  // range that does not read as two ports, low first, is the kernel's
  // default, and an unreadable span of reserved ports is skipped.
  static EphemeralPorts parse(std::string_view range, std::string_view reservedPorts);
  // This process's network namespace's, from /proc.
  static EphemeralPorts ofThisNamespace();

  bool lendable(std::uint16_t port) const;
  // The `n`th lendable port counting from `start` (any number: it is taken
  // modulo the range), wrapping round; every port of the range once over
  // n = 0 .. size()-1, reserved ones left out (nothing then).
  std::optional<std::uint16_t> nth(std::uint32_t start, std::uint32_t n) const;
  std::uint32_t size() const { return static_cast<std::uint32_t>(high) - low + 1; }
};

// Binds `fd`, a socket of `family` (AF_INET or AF_INET6), to the any
// address and a port of `ports` the caller chose, starting at `start` and
// trying the next until one binds. A port bound by name stays the socket's
// when it is disconnected, where one the kernel picked goes back to the pool
// and the socket gets no other while every port is taken. The port, or
// nothing when none of the range would bind.
std::optional<std::uint16_t> bindChosenPort(int fd, int family, const EphemeralPorts &ports,
                                            std::uint32_t start);

// The local port `fd` is bound to; 0 for none.
std::uint16_t boundPort(int fd);

} // namespace qm::net
