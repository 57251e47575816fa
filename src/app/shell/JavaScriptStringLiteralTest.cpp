/*
 * Compares string literals byte by byte with their expected script form, then checks that the
 * page's script embeds the device's id and name in that form.
 */
#include "app/shell/JavaScriptStringLiteral.h"
#include "app/shell/PageUserScript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// Plain UTF-8 text passes through unescaped, while control characters, quotes, backslashes and the
// two line separators are escaped. A stray or cut-off byte sequence becomes one U+FFFD.
TEST(JavaScriptStringLiteralTest, QuotesAndEscapesEverythingThatCouldEndTheLiteralOrLine) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"Ada's MacBook", R"("Ada's MacBook")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"</script>", R"("</script>")"},
      {"\x01", R"("\u0001")"},
      {"caf\xC3\xA9 \xE6\x9F\xAF", "\"caf\xC3\xA9 \xE6\x9F\xAF\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"\xE2\x80", "\"\xEF\xBF\xBD\""}, // a cut-off separator is not escaped as one
  };
  for (const Case &c : cases) {
    EXPECT_EQ(javaScriptStringLiteral(c.text), c.literal) << c.text;
  }
}

TEST(JavaScriptStringLiteralTest, PageUserScriptCarriesTheDeviceAsLiterals) {
  // The string is split before "2" because a \x escape takes in every hex digit that follows it.
  EXPECT_EQ(pageUserScript("0F6B2C1E-8E7A-4C1B-9D0A-3B6F2E1D4C5A", "Ada's \"Mac\" \\ \xE2\x80\xA8"
                                                                   "2"),
            "window.__quillmarchDevice = { id: \"0F6B2C1E-8E7A-4C1B-9D0A-3B6F2E1D4C5A\", "
            "name: \"Ada's \\\"Mac\\\" \\\\ \\u20282\" };\n"
            "window.isQuillmarchMac = true; window.quillmarchVersion = \"1.1.0\";\n"
            "window.quillmarchCapabilities = { dictation: true };");
}

} // namespace
} // namespace qm
