/*
 * Checks the parsed map, or the refusal, for small texts under both ways of treating lines without
 * "=".
 */
#include "base/text/KeyValueLines.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

using Map = std::map<std::string, std::string>;

// In "c=x=y" the first "=" divides, so the value is "x=y". Skipping excuses "not a pair" but not
// "=1", whose key is empty.
TEST(KeyValueLinesTest, ReadsLinesAndRefusesWhatIsNotOne) {
  const struct {
    const char *text;
    OtherLines other;
    std::optional<Map> parsed;
  } cases[] = {
      {"a=1\nb=\r\nc=x=y", OtherLines::refuse, Map{{"a", "1"}, {"b", ""}, {"c", "x=y"}}},
      {"\n\na=1\n", OtherLines::refuse, Map{{"a", "1"}}},
      {"", OtherLines::refuse, Map{}},
      {"a=1\nnot a pair\n", OtherLines::refuse, std::nullopt},
      {"a=1\nnot a pair\n", OtherLines::skip, Map{{"a", "1"}}},
      {"=1\n", OtherLines::skip, std::nullopt},
      {"a=1\na=2\n", OtherLines::refuse, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parseKeyValueLines(c.text, 64, c.other), c.parsed) << c.text;
  }
  EXPECT_EQ(parseKeyValueLines(std::string(65, 'a'), 64), std::nullopt);
}

} // namespace
} // namespace qm::text
