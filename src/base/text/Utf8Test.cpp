/*
 * Checks the UTF-8 functions on short byte strings chosen at the edges of the encoding: the
 * shortest and longest forms, malformed sequences and characters cut by the end of the input.
 */
#include "base/text/Utf8.h"

#include <gtest/gtest.h>

namespace qm::utf8 {
namespace {

constexpr std::string_view fffd = "\xEF\xBF\xBD";

TEST(Utf8Test, WellFormedness) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  for (const Case &c :
       {Case{"", true}, Case{"plain", true}, Case{"\xC3\xA9", true}, Case{"\xE2\x82\xAC", true},
        Case{"\xF0\x9F\x98\x80", true}, Case{"\xC0\xAF", false}, // overlong
        Case{"\xE0\x80\xAF", false},                             // overlong
        Case{"\xED\xA0\x80", false},                             // surrogate
        Case{"\xF4\x90\x80\x80", false},                         // past U+10FFFF
        Case{"\xE2\x82", false},                                 // cut short
        Case{"\x80", false}, Case{"\xFF", false}}) {
    EXPECT_EQ(isValid(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
  // Bytes after the first character are not looked at, and a cut-short character has length 0 just
  // as empty input does.
  EXPECT_EQ(leadingCharacterLength("\xE2\x82\xAC rest"), 3u);
  EXPECT_EQ(leadingCharacterLength("\xE2\x82"), 0u);
  EXPECT_EQ(leadingCharacterLength(""), 0u);
}

// DF BF and F4 8F BF BF are the highest two-byte and four-byte characters, so every payload bit of
// the two-byte form is exercised.
TEST(Utf8Test, ScalarOfEachLength) {
  const std::pair<std::string_view, char32_t> cases[] = {
      {"A", U'A'},
      {"\xC2\x85", U'\u0085'},
      {"\xDF\xBF", U'\u07FF'},
      {"\xE2\x80\xA8", U'\u2028'},
      {"\xF0\x9F\x98\x80", U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
  };
  for (const auto &[character, scalar] : cases) {
    EXPECT_EQ(scalarOf(character), scalar) << testing::PrintToString(std::string(character));
  }
}

TEST(Utf8Test, ReplacementTakesEachMaximalIllFormedSubsequence) {
  EXPECT_EQ(withReplacements("a\xC3\xA9z"), "a\xC3\xA9z");
  // A cut-short character is one replacement; a lead whose second byte does
  // not fit is one, and the stray byte after it another.
  EXPECT_EQ(withReplacements("a\xF0\x9F\x98"), std::string("a") + std::string(fffd));
  // 80 is a continuation byte but too low after E0, so it is not part of the sequence and is
  // replaced on its own.
  EXPECT_EQ(withReplacements("\xE0\x80"), std::string(fffd) + std::string(fffd));
  EXPECT_EQ(withReplacements("\xFFx"), std::string(fffd) + "x");
  // Every byte here is ill-formed by itself: A0 does not fit after ED, A0 and 80 cannot lead, and
  // neither can C0.
  EXPECT_TRUE(isValid(withReplacements("\xED\xA0\x80\xC0")));
}

TEST(Utf8Test, PrefixAndIncompleteTail) {
  // Counts characters, not bytes: 2 characters are 3 bytes here. A count beyond the end gives the
  // whole text.
  EXPECT_EQ(prefix("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(prefix("ab", 5), "ab");
  EXPECT_EQ(incompleteTailLength("ab\xE2\x82"), 2u);
  // F0 wants 4 bytes and only 1 is there, so that one waits for more.
  EXPECT_EQ(incompleteTailLength("ab\xF0"), 1u);
  EXPECT_EQ(incompleteTailLength("ab\xE2\x82\xAC"), 0u);
  EXPECT_EQ(incompleteTailLength("abc"), 0u);
  EXPECT_EQ(incompleteTailLength(""), 0u);
}

TEST(Utf8Test, Latin1AndBlankTrimming) {
  EXPECT_EQ(fromLatin1("a\xE9\xFF"), "a\xC3\xA9\xC3\xBF");
  EXPECT_TRUE(isValid(fromLatin1("\x80\x00\xA0")));
  EXPECT_EQ(trimBlanks(" \t\xC2\xA0x y\xE3\x80\x80 "), "x y");
  // Line breaks are not blanks here, and they also shield anything behind them from the trimming.
  EXPECT_EQ(trimBlanks("\nx\r"), "\nx\r");
  EXPECT_EQ(trimBlanks(" \t "), "");
  // A character that only ends like a blank is kept whole.
  EXPECT_EQ(trimBlanks("\xC3\xA0"), "\xC3\xA0");
}

} // namespace
} // namespace qm::utf8
