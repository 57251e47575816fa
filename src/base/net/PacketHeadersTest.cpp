/*
 * Checks PacketHeaders::parse on packets built with the helpers of PacketBytes.h. One test reads a
 * well-formed TCP and a UDP packet back field by field; the other damages single length fields of
 * a good packet and expects each to be refused.
 */
#include "base/net/PacketHeaders.h"

#include "base/net/PacketBytes.h"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

using namespace testing;

TEST(PacketHeadersTest, ReadsAddressesPortsAndPayload) {
  // The packets are kept in named variables because the parsed payload is a view into their bytes.
  const Bytes syn = ipv4(6, "192.0.2.1", "198.51.100.20", tcp(40000, 443, 1000, true));
  const auto headers = PacketHeaders::parse(syn);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->protocol, 6);
  EXPECT_EQ(headers->sourceAddress, "192.0.2.1");
  EXPECT_EQ(headers->destinationAddress, "198.51.100.20");
  EXPECT_EQ(headers->sourcePort, 40000);
  EXPECT_EQ(headers->destinationPort, 443);
  EXPECT_EQ(headers->tcpSequence, 1000u);
  EXPECT_TRUE(headers->tcpSyn);
  EXPECT_TRUE(headers->payload.empty());

  const Bytes answer = ipv4(17, "198.51.100.53", "192.0.2.1", udp(53, 5353, {1, 2, 3}));
  const auto dns = PacketHeaders::parse(answer);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->sourcePort, 53);
  EXPECT_EQ(Bytes(dns->payload.begin(), dns->payload.end()), (Bytes{1, 2, 3}));
}

TEST(PacketHeadersTest, RefusesLengthsThatRunPastTheBytes) {
  // 42 bytes in all: 20 of IP header, 20 of TCP header and 2 of payload.
  const Bytes good = ipv4(6, "192.0.2.1", "198.51.100.20", tcp(1, 2, 3, false, {9, 9}));
  struct Case {
    const char *name;
    Bytes bytes;
  };
  Bytes shortTotal = good;
  shortTotal[3] = 10; // total length below the header
  Bytes longTotal = good;
  // Turns the total length 0x002A into 0xFF2A, 65322 against the 42 bytes present.
  longTotal[2] = 0xFF;
  Bytes badOffset = good;
  badOffset[20 + 12] = 0xF0; // TCP header of 60 bytes in 22
  Bytes udpLength = ipv4(17, "192.0.2.1", "192.0.2.2", udp(1, 2, {}));
  // Byte 5 of the UDP header is the low byte of its length, which goes from 8 to 200 while the
  // segment stays 8 bytes long.
  udpLength[20 + 5] = 200;
  const Case cases[] = {
      {"empty", {}},
      {"version 5", Bytes(40, 0x50)},
      {"short total length", shortTotal},
      {"total length past the bytes", longTotal},
      {"TCP header past the bytes", badOffset},
      {"UDP length past the bytes", udpLength},
      {"truncated", Bytes(good.begin(), good.begin() + 30)},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(PacketHeaders::parse(c.bytes)) << c.name;
  }
}

} // namespace
} // namespace qm::net
