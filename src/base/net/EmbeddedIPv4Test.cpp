/*
 * Checks that mappedIPv4() accepts the mapped prefix in either spelling and rejects other
 * prefixes, plain IPv4 and malformed text.
 */
#include "base/net/EmbeddedIPv4.h"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

TEST(EmbeddedIPv4, ReadsOnlyTheMappedPrefix) {
  struct Case {
    std::string_view address;
    std::optional<std::string> mapped;
  };
  const Case cases[] = {
      {"::ffff:198.51.100.20", "198.51.100.20"},
      {"::FFFF:c633:6414", "198.51.100.20"},
      {"64:ff9b::c633:6414", std::nullopt},
      {"::198.51.100.20", std::nullopt},
      {"2001:db8::c633:6414", std::nullopt},
      {"198.51.100.20", std::nullopt},
      {"::ffff:c633:6414%eth0", std::nullopt},
      {"::ffff:c633:6414 ", std::nullopt},
      {std::string_view("::ffff:1\0x", 10), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(mappedIPv4(c.address), c.mapped) << c.address;
  }
}

} // namespace
} // namespace qm::net
