#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qm::net {

// The addresses, ports and payload of one IP packet as the queue hands it
// over (starting at the IP header). Any packet may arrive here, so every
// length is checked against the bytes before it is used.
struct PacketHeaders {
  bool isV6 = false;
  // The IP protocol number of the transport header found (6, 17, or another).
  int protocol = 0;
  std::string sourceAddress;
  std::string destinationAddress;
  // Present for TCP and UDP only.
  std::optional<std::uint16_t> sourcePort;
  std::optional<std::uint16_t> destinationPort;
  std::uint32_t tcpSequence = 0;
  bool tcpSyn = false;
  // The sender ends the flow (FIN) or gives it up (RST).
  bool tcpEnds = false;
  // The transport payload (empty for a fragment without its header).
  std::span<const std::uint8_t> payload;

  static std::optional<PacketHeaders> parse(std::span<const std::uint8_t> packet);
};

} // namespace qm::net
