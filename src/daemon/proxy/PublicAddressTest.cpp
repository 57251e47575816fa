#include "daemon/proxy/PublicAddress.h"

#include "daemon/dns/DNSResolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace qm {
namespace {

bool isPublicText(const std::string &text) {
  const auto address = DNSResolver::socketAddress(DNSServer{text, 443, std::nullopt});
  EXPECT_TRUE(address) << text;
  return address &&
         isPublicSockaddr(reinterpret_cast<const sockaddr *>(&address->storage), address->length);
}

TEST(PublicAddress, ClassifiesAddresses) {
  const struct {
    const char *address;
    bool isPublic;
  } cases[] = {
      {"93.184.216.34", true},
      {"1.1.1.1", true},
      {"100.128.0.1", true},
      {"198.20.0.1", true},
      {"172.32.0.1", true},
      {"223.255.255.255", true},
      {"0.1.2.3", false},
      {"10.9.8.7", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.0.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:2800:220:1::1", true},
      {"fe00::1", true},
      {"2001:4860::8888", true},
      {"::", false},
      {"::1", false},
      {"::ffff:8.8.8.8", false},
      {"::8.8.8.8", false},
      {"ff02::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"fc00::1", false},
      {"fdff::1", false},
      {"2001:db8::1", false},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::1", false},
      {"2002:808:808::1", false},
      {"2001:0:1::1", false},
      {"100::1", false},
      {"2001:2::1", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(isPublicText(c.address), c.isPublic) << c.address;
  }
}

TEST(PublicAddress, OtherFamiliesAndShortLengthsAreNotPublic) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x5db8d822); // 93.184.216.34
  const auto *raw = reinterpret_cast<const sockaddr *>(&v4);
  EXPECT_TRUE(isPublicSockaddr(raw, sizeof v4));
  EXPECT_FALSE(isPublicSockaddr(raw, sizeof v4 - 1));
  EXPECT_FALSE(isPublicSockaddr(nullptr, 0));
  sockaddr local{};
  local.sa_family = AF_UNIX;
  EXPECT_FALSE(isPublicSockaddr(&local, sizeof local));
}

} // namespace
} // namespace qm
