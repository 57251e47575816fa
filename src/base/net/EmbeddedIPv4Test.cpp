#include "base/net/EmbeddedIPv4.h"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

TEST(EmbeddedIPv4, ReadsOnlyTheirOwnPrefix) {
  struct Case {
    std::string_view address;
    std::optional<std::string> mapped;
    std::optional<std::string> nat64;
  };
  const Case cases[] = {
      {"::ffff:198.51.100.20", "198.51.100.20", std::nullopt},
      {"::FFFF:c633:6414", "198.51.100.20", std::nullopt},
      {"64:ff9b::c633:6414", std::nullopt, "198.51.100.20"},
      {"64:FF9B::198.51.100.20", std::nullopt, "198.51.100.20"},
      {"0064:ff9b:0000::0.0.0.1", std::nullopt, "0.0.0.1"},
      // The local-use prefix and longer forms are not the well-known one.
      {"64:ff9b:1::c633:6414", std::nullopt, std::nullopt},
      {"64:ff9b::1:c633:6414", std::nullopt, std::nullopt},
      {"::198.51.100.20", std::nullopt, std::nullopt},
      {"2001:db8::c633:6414", std::nullopt, std::nullopt},
      {"198.51.100.20", std::nullopt, std::nullopt},
      {"64:ff9b::c633:6414%eth0", std::nullopt, std::nullopt},
      {"64:ff9b::c633:6414 ", std::nullopt, std::nullopt},
      {std::string_view("64:ff9b::1\0x", 12), std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(mappedIPv4(c.address), c.mapped) << c.address;
    EXPECT_EQ(nat64IPv4(c.address), c.nat64) << c.address;
  }
}

} // namespace
} // namespace qm::net
