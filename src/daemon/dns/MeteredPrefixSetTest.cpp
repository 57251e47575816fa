/*
 * Pins the prefix text for each address form, the order and deduplication of collapse, and the
 * input checks of the byte helpers.
 */
#include "daemon/dns/MeteredPrefixSet.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(MeteredPrefixSet, PrefixOfEachAddressForm) {
  struct Case {
    std::string address;
    std::optional<std::string> prefix;
  };
  for (const Case &c : std::vector<Case>{
           {"203.0.113.77", "203.0.113.0/24"},
           {"::ffff:203.0.113.9", "203.0.113.0/24"},
           {"2001:db8:abcd:1234::1", "2001:db8:abcd::/48"},
           {"2001:0db8:0000:ffff:1:2:3:4", "2001:db8::/48"},
           {"example.com", std::nullopt},
           {"", std::nullopt},
           {"203.0.113", std::nullopt},
           {"10.0.0.0/8", std::nullopt},
       }) {
    EXPECT_EQ(MeteredPrefixSet::prefix(c.address), c.prefix) << c.address;
  }
}

TEST(MeteredPrefixSet, CollapseSortsAndDeduplicates) {
  EXPECT_EQ(MeteredPrefixSet::collapse({"2001:db8:1::5", "203.0.113.1", "bogus",
                                        "::ffff:203.0.113.200", "198.51.100.4", "203.0.113.254"}),
            (std::vector<std::string>{"198.51.100.0/24", "2001:db8:1::/48", "203.0.113.0/24"}));
  EXPECT_TRUE(MeteredPrefixSet::collapse({}).empty());
}

TEST(MeteredPrefixSet, ByteHelpersCheckLengths) {
  const std::vector<std::uint8_t> three{1, 2, 3};
  EXPECT_FALSE(MeteredPrefixSet::v4Prefix(three));
  EXPECT_FALSE(MeteredPrefixSet::embeddedV4(three));
  std::vector<std::uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192;
  EXPECT_EQ(MeteredPrefixSet::embeddedV4(mapped), (std::vector<std::uint8_t>{192, 0, 0, 0}));
  // The length is still 16, so only the broken FF FF marker can cause the refusal.
  mapped[11] = 0;
  EXPECT_FALSE(MeteredPrefixSet::embeddedV4(mapped));
}

} // namespace
} // namespace qm
