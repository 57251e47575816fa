/*
 * Builds raw IPv4 and IPv6 packets as byte vectors for tests. A caller makes the TCP or UDP
 * segment first and passes it as the transport of an IP builder, which writes its length into the
 * header and appends it. Multi-byte fields go through put16 and put32, so they land in network
 * byte order whatever the host's order. Checksums are left zero, so the packets suit a parser that
 * does not verify them, not a real network.
 */
#pragma once

// IP packets built field by field for the tests of the queue's packet logic.

#include <arpa/inet.h>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::net::testing {

using Bytes = std::vector<std::uint8_t>;

// High byte first: 443 (0x01BB) is appended as 01 then BB.
inline void put16(Bytes &out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void put32(Bytes &out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// The text must be a dotted IPv4 address. inet_pton already writes network order, so the result is
// appended as it stands.
inline Bytes address4(const std::string &text) {
  Bytes out(4);
  ::inet_pton(AF_INET, text.c_str(), out.data());
  return out;
}

// An IPv4 packet: 20-byte header, then the transport header and payload.
inline Bytes ipv4(int protocol, const std::string &source, const std::string &destination,
                  const Bytes &transport) {
  // 0x45 is version 4 with a header of 5 words, 5 * 4 = 20 bytes, so no options follow.
  Bytes out = {0x45, 0};
  // The total length counts the header too: a bare 20-byte TCP segment gives 40. The field has 16
  // bits, so the transport must stay within 65515 bytes.
  put16(out, static_cast<std::uint16_t>(20 + transport.size()));
  put16(out, 1);
  put16(out, 0x4000); // don't fragment
  out.push_back(64);
  out.push_back(static_cast<std::uint8_t>(protocol));
  put16(out, 0);
  for (const auto &a : {address4(source), address4(destination)}) {
    out.insert(out.end(), a.begin(), a.end());
  }
  out.insert(out.end(), transport.begin(), transport.end());
  return out;
}

// An IPv6 packet: 40-byte header, no extension headers.
inline Bytes ipv6(int protocol, const std::string &source, const std::string &destination,
                  const Bytes &transport) {
  Bytes out = {0x60, 0, 0, 0};
  // Unlike IPv4's total length, this leaves out the 40-byte header. The next-header byte then
  // comes before the hop limit, where IPv4 puts the TTL first.
  put16(out, static_cast<std::uint16_t>(transport.size()));
  out.push_back(static_cast<std::uint8_t>(protocol));
  out.push_back(64);
  for (const auto &text : {source, destination}) {
    Bytes address(16);
    ::inet_pton(AF_INET6, text.c_str(), address.data());
    out.insert(out.end(), address.begin(), address.end());
  }
  out.insert(out.end(), transport.begin(), transport.end());
  return out;
}

// A TCP segment with the given flags byte (0x01 FIN, 0x02 SYN, 0x04 RST,
// 0x10 ACK).
inline Bytes tcpWithFlags(std::uint16_t sourcePort, std::uint16_t destinationPort,
                          std::uint32_t sequence, std::uint8_t flags, const Bytes &payload = {}) {
  Bytes out;
  put16(out, sourcePort);
  put16(out, destinationPort);
  put32(out, sequence);
  put32(out, 0);
  // The upper four bits give the header length in words: 5 * 4 = 20 bytes, no options.
  out.push_back(0x50);
  out.push_back(flags);
  put16(out, 65535);
  put32(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes tcp(std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint32_t sequence,
                 bool syn, const Bytes &payload = {}) {
  // Without SYN the segment carries 0x18, PSH and ACK, as data within a flow does.
  return tcpWithFlags(sourcePort, destinationPort, sequence, syn ? 0x02 : 0x18, payload);
}

inline Bytes udp(std::uint16_t sourcePort, std::uint16_t destinationPort, const Bytes &payload) {
  Bytes out;
  put16(out, sourcePort);
  put16(out, destinationPort);
  // The UDP length includes its own 8 bytes: a payload of 3 gives 11.
  put16(out, static_cast<std::uint16_t>(8 + payload.size()));
  put16(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

} // namespace qm::net::testing
