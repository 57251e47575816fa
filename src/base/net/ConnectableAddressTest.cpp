/*
 * Runs one table of address texts through isConnectable(). Refused ranges are paired with
 * addresses just outside them, so a bound that is off by one shows up as a failed row.
 */
#include "base/net/ConnectableAddress.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qm::net {
namespace {

TEST(ConnectableAddress, TellsTheAddressesNobodyCanConnectTo) {
  struct Case {
    // A view can carry a null byte when built with an explicit length, as the last two rows are.
    std::string_view address;
    bool connectable;
  };
  // Some rows differ by little. "::ffff:ffff" has its set bits in the last four bytes and so lies
  // in ::/96, while "::FFFF:ffff:ffff" is the mapped 255.255.255.255. "::1:0:0:0" sets the tenth
  // byte, which takes it out of both blocks. "100:0:0:1::" is the first address after the
  // discard-only /64.
  const Case cases[] = {
      // "This network", loopback, link-local, multicast, reserved, broadcast.
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.0.1", false},
      {"169.254.169.254", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // Their neighbours, and addresses a host may well have.
      {"1.0.0.0", true},
      {"126.255.255.255", true},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.255.0.1", true},
      {"223.255.255.255", true},
      {"10.0.0.1", true},
      {"100.64.0.1", true},
      {"192.0.0.170", true},
      {"198.51.100.20", true},
      {"203.0.113.53", true},
      // IPv6: unspecified, loopback, the IPv4-compatible block, link-local,
      // multicast, discard-only, and mapped forms of the IPv4 ones.
      {"::", false},
      {"::1", false},
      {"::198.51.100.20", false},
      {"::ffff:ffff", false},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"ff02::1", false},
      {"ff05::1:3", false},
      {"100::1", false},
      {"100::ffff:ffff:ffff:ffff", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.1.1", false},
      {"::ffff:224.0.0.251", false},
      {"::FFFF:ffff:ffff", false},
      {"::1:0:0:0", true},
      {"::ffff:198.51.100.20", true},
      {"fec0::1", true},
      {"fc00::1", true},
      {"fe7f::1", true},
      {"100:0:0:1::", true},
      {"64:ff9b::c633:6414", true},
      {"64:ff9b::", true},
      {"2001:db8:100::10", true},
      // Not an address.
      {"", false},
      {"example.com", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.256", false},
      {" 1.2.3.4", false},
      {"fe80::1%eth0", false},
      {std::string_view("1.2.3.4\0x", 9), false},
      {std::string_view("::1\0x", 5), false},
  };
  for (const Case &c : cases) {
    // The address is printed on failure, since the rows have no names.
    EXPECT_EQ(isConnectable(c.address), c.connectable) << c.address;
  }
}

} // namespace
} // namespace qm::net
