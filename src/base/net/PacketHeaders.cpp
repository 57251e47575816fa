/*
 * Turns the bytes of one IP packet into addresses, ports, TCP marks and a view of the payload.
 * parse picks the IP version from the first four bits, checks the lengths of that header, and
 * hands exactly the transport's bytes to readTransport. That in turn checks the TCP or UDP
 * header's own length before reading ports. A length that does not fit makes the whole parse
 * return nullopt, never a half-filled result. The payload is not copied, so the packet's bytes
 * must outlive the result.
 */
#include "base/net/PacketHeaders.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qm::net {

namespace {

constexpr int kTCP = 6;
constexpr int kUDP = 17;

// Reads big-endian. The caller must have checked that at + 1 lies within the bytes.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::string addressText(int family, const std::uint8_t *bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  return ::inet_ntop(family, bytes, text, sizeof text) ? std::string(text) : std::string();
}

// Needs out.protocol set beforehand. A protocol other than TCP and UDP is accepted with its ports
// and payload left empty; false means a header that does not fit the segment.
bool readTransport(PacketHeaders &out, std::span<const std::uint8_t> segment) {
  if (out.protocol == kTCP) {
    if (segment.size() < 20) {
      return false;
    }
    // The data offset is the upper half of byte 12, in 4-byte words: 0x50 gives 20, 0xF0 gives 60.
    // Options lie between byte 20 and that offset, so the payload starts after them.
    const std::size_t headerLength = static_cast<std::size_t>(segment[12] >> 4) * 4;
    if (headerLength < 20 || headerLength > segment.size()) {
      return false;
    }
    out.sourcePort = read16(segment, 0);
    out.destinationPort = read16(segment, 2);
    out.tcpSequence = (static_cast<std::uint32_t>(read16(segment, 4)) << 16) | read16(segment, 6);
    out.tcpSyn = (segment[13] & 0x02) != 0;
    // 0x05 is FIN (0x01) or RST (0x04); either one is enough.
    out.tcpEnds = (segment[13] & 0x05) != 0;
    out.payload = segment.subspan(headerLength);
  } else if (out.protocol == kUDP) {
    if (segment.size() < 8) {
      return false;
    }
    // The length counts the 8-byte header, so less than 8 would make length - 8 wrap around below.
    // Bytes past the stated length are left out of the payload.
    const std::size_t length = read16(segment, 4);
    if (length < 8 || length > segment.size()) {
      return false;
    }
    out.sourcePort = read16(segment, 0);
    out.destinationPort = read16(segment, 2);
    out.payload = segment.subspan(8, length - 8);
  }
  return true;
}

} // namespace

std::optional<PacketHeaders> PacketHeaders::parse(std::span<const std::uint8_t> packet) {
  if (packet.empty()) {
    return std::nullopt;
  }
  PacketHeaders out;
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) {
      return std::nullopt;
    }
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    const std::size_t totalLength = read16(packet, 2);
    // The order 20 <= headerLength <= totalLength <= size keeps the subtraction and the subspan
    // below in range. Bytes after totalLength are ignored.
    if (headerLength < 20 || totalLength < headerLength || totalLength > packet.size()) {
      return std::nullopt;
    }
    out.protocol = packet[9];
    out.sourceAddress = addressText(AF_INET, packet.data() + 12);
    out.destinationAddress = addressText(AF_INET, packet.data() + 16);
    // A later fragment carries no transport header.
    const bool laterFragment = (read16(packet, 6) & 0x1FFF) != 0;
    // The mask 0x1FFF keeps the 13-bit fragment offset and drops the flags, so don't fragment
    // (0x4000) alone gives 0 and the transport is read.
    if (!laterFragment &&
        !readTransport(out, packet.subspan(headerLength, totalLength - headerLength))) {
      return std::nullopt;
    }
    return out;
  }
  if (version == 6) {
    if (packet.size() < 40) {
      return std::nullopt;
    }
    const std::size_t payloadLength = read16(packet, 4);
    if (40 + payloadLength > packet.size()) {
      return std::nullopt;
    }
    out.isV6 = true;
    out.sourceAddress = addressText(AF_INET6, packet.data() + 8);
    out.destinationAddress = addressText(AF_INET6, packet.data() + 24);
    auto rest = packet.subspan(40, payloadLength);
    int next = packet[6];
    // Hop-by-hop, routing and destination options may precede the transport
    // header; at most a few, each bounded by the bytes.
    for (int hops = 0; hops < 8 && (next == 0 || next == 43 || next == 60); ++hops) {
      if (rest.size() < 8) {
        return std::nullopt;
      }
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24. The
      // result is thus at least 8, and each round moves forward.
      const std::size_t length = (static_cast<std::size_t>(rest[1]) + 1) * 8;
      if (length > rest.size()) {
        return std::nullopt;
      }
      // The following header's type must be taken before rest moves past this one.
      next = rest[0];
      rest = rest.subspan(length);
    }
    out.protocol = next;
    if (!readTransport(out, rest)) {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

} // namespace qm::net
