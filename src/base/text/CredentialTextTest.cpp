/*
 * Checks which texts are accepted as credentials, which problem is reported for the others, and
 * how the refusals read.
 */
#include "base/text/CredentialText.h"

#include <gtest/gtest.h>

namespace qm::CredentialText {
namespace {

TEST(CredentialTextTest, OnlyVisibleAsciiWithInnerSpacesIsACredential) {
  struct Case {
    std::string text;
    std::optional<Problem> problem;
  };
  // Several cases fix the order of the checks: " \r\n\v\f" is blank although it holds control
  // characters, and "tok\r" is a control character, not a surrounding space. A no-break space at
  // the end counts as outside ASCII, since only U+0020 is a surrounding space. The literal with
  // "cret" is split because c is a hex digit and would be read as part of the escape before it.
  const Case cases[] = {
      {"4f1c9e0b7a2d", std::nullopt},
      {"dev-1_A.b~c+/=", std::nullopt},
      {"inner space", std::nullopt},
      {"!", std::nullopt},
      {"", Problem::empty},
      {"   ", Problem::blank},
      {"\t", Problem::blank},
      {" \r\n\v\f", Problem::blank},
      {"\xc2\xa0\xe3\x80\x80", Problem::blank},
      {std::string("\0", 1), Problem::controlCharacter},
      {"a\nb", Problem::controlCharacter},
      {"tok\r", Problem::controlCharacter},
      {"tab\tinside", Problem::controlCharacter},
      {"esc\x1b", Problem::controlCharacter},
      {"del\x7f", Problem::controlCharacter},
      {"nel\xc2\x85", Problem::controlCharacter},
      {"\xc2\x9f", Problem::controlCharacter},
      {"\x85stray", Problem::controlCharacter},
      {" token", Problem::surroundingSpace},
      {"token ", Problem::surroundingSpace},
      {"s\xc3\xa9"
       "cret",
       Problem::outsideAscii},
      {"ls\xe2\x80\xa8", Problem::outsideAscii},
      {"rlo\xe2\x80\xae", Problem::outsideAscii},
      {"nbsp\xc2\xa0", Problem::outsideAscii},
      {"\xff", Problem::outsideAscii},
  };
  for (const Case &c : cases) {
    // PrintToString escapes control bytes, so a failing case stays readable in the output.
    EXPECT_EQ(problemOf(c.text), c.problem) << testing::PrintToString(c.text);
  }
}

TEST(CredentialTextTest, RefusalsNameTheFaultAndTheField) {
  const std::pair<std::string, const char *> cases[] = {
      {"", "empty key"},
      {" ", "blank key"},
      {"a\nb", "key holds a control character"},
      {"k ", "key begins or ends with a space"},
      {"k\xc3\xa9", "key holds a character outside printable ASCII"},
  };
  for (const auto &[text, reply] : cases) {
    EXPECT_EQ(refusalOf(text, "key"), reply) << testing::PrintToString(text);
  }
  EXPECT_EQ(refusalOf("k", "key"), std::nullopt);
  // A lone tab takes the blank wording, and the field name is put in as given.
  EXPECT_EQ(refusalOf("\t", "device_id"), "blank device_id");
}

} // namespace
} // namespace qm::CredentialText
