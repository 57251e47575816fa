/*
 * Checks that lowercasing touches the letters A to Z and nothing else.
 */
#include "base/text/AsciiCase.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(AsciiLowercased, LowersOnlyAToZ) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The bytes @ [ ` { sit just outside the two letter ranges; the last case needs explicit lengths
  // to carry its zero byte.
  const Case cases[] = {
      {"", ""},
      {"HTTPS", "https"},
      {"Api.Example.COM.", "api.example.com."},
      {"@[`{09-_", "@[`{09-_"},
      {"\xc3\x84\xc3\x96", "\xc3\x84\xc3\x96"},
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(asciiLowercased(c.text), c.expected) << c.text;
  }
}

} // namespace
} // namespace qm::text
