/*
 * Runs HostName::normalize over a table of hosts, with absent, empty and dot-only ones among them.
 */
#include "extension-support/HostName.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(HostNameTest, NormalizesCaseAndOneTrailingDot) {
  struct Case {
    std::optional<std::string_view> input;
    std::optional<std::string> expected;
  };
  // Only one dot goes: ".." becomes ".", which is kept, while "." becomes empty and so gives
  // nullopt.
  const Case cases[] = {
      {"Example.COM.", "example.com"},
      {"example.com", "example.com"},
      {"example.com..", "example.com."},
      {"..", "."},
      {".", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {" Example.com", " example.com"}, // no trimming
      {"example.com:443", "example.com:443"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(HostName::normalize(c.input), c.expected) << c.input.value_or("<absent>");
  }
}

} // namespace
} // namespace qm
