/*
 * Checks parsing and ordering through tables of inputs with their expected results. The parse
 * table goes from accepted text to the edge of the 64-bit range and then to absent and malformed
 * text; the order table includes lists of unequal length.
 */
#include "app/lock-in/LockInExtensionVersion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using Parts = std::vector<std::int64_t>;

TEST(LockInExtensionVersionTest, Parse) {
  const struct {
    std::optional<std::string> text;
    std::optional<Parts> parts;
  } cases[] = {
      {"1.2.3", Parts{1, 2, 3}},
      {"01", Parts{1}},
      {"9223372036854775807", Parts{9223372036854775807}},
      {"9223372036854775808", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"1..2", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"1.2a", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1 .2", std::nullopt},
      {"\xd9\xa1", std::nullopt}, // a digit outside ASCII
  };
  for (const auto &c : cases) {
    // Names the failing row; the row without text needs a substitute to print.
    EXPECT_EQ(LockInExtensionVersion::parse(c.text), c.parts) << c.text.value_or("(none)");
  }
}

TEST(LockInExtensionVersionTest, Order) {
  // {1, 10} ranks above {1, 9} because elements compare as numbers, not as text.
  const struct {
    Parts a;
    Parts b;
    int order;
  } cases[] = {
      {{1, 2}, {1, 2, 0}, 0}, {{1, 10}, {1, 9}, 1}, {{1, 9}, {1, 10}, -1},
      {{}, {0, 0}, 0},        {{2}, {1, 99}, 1},    {{1, 2, 1}, {1, 2}, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LockInExtensionVersion::order(c.a, c.b), c.order);
  }
  // Build numbers decide only between equal short versions.
  EXPECT_EQ(LockInExtensionVersion::compare({{1, 2}, {9}}, {{1, 3}, {1}}), -1);
  // 1.2 and 1.2.0 are equal, so builds 9 and 1 decide.
  EXPECT_EQ(LockInExtensionVersion::compare({{1, 2}, {9}}, {{1, 2, 0}, {1}}), 1);
  EXPECT_TRUE(LockInExtensionVersion({{1, 2}, {5}}).sameAs({{1, 2, 0}, {5, 0}}));
}

} // namespace
} // namespace qm
