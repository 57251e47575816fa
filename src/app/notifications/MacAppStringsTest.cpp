/*
 * Checks the string table for gaps and mismatched placeholders, then samples its lookups, the
 * choice of notice language and the two-line grace notices. The first test walks the table by
 * number, while the others compare chosen cases with expected values.
 */
#include "app/notifications/MacAppStrings.h"

#include <gtest/gtest.h>

namespace qm::MacAppStrings {
namespace {

TEST(MacAppStrings, EveryKeyInEveryLocaleWithTheSamePlaceholders) {
  // Collects the openings of the placeholders, braces included: "{{first}} and {{count}} more"
  // gives "{{count" and "{{first". Sorting lets a translation use another word order, while a
  // repeated placeholder still has to be repeated.
  const auto placeholders = [](const std::string &text) {
    std::vector<std::string> names;
    for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) {
      names.push_back(text.substr(at, text.find("}}", at) - at));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    const auto key = static_cast<Key>(k);
    // The round trip also shows that the row names are distinct: with two equal names the search
    // would return the first row for both keys.
    EXPECT_EQ(keyFromRawValue(rawValue(key)), key);
    ASSERT_TRUE(rawValue(key).starts_with("macApp.notice."));
    const auto english = text(key, Locale::en);
    for (const auto locale : {Locale::zhHans, Locale::es}) {
      const auto translated = text(key, locale);
      // text() returns the raw key when it finds neither a translation nor an English text, and
      // this rules that out.
      EXPECT_NE(translated, rawValue(key));
      EXPECT_EQ(placeholders(translated), placeholders(english)) << rawValue(key);
    }
  }
  EXPECT_EQ(rawValue(Key::autoTrackStartedBody), "macApp.notice.autoTrackStartedBody");
  EXPECT_EQ(keyFromRawValue("macApp.notice.AutoTrackStartedBody"), std::nullopt);
  EXPECT_EQ(localeFromRawValue("zh-Hans"), Locale::zhHans);
  EXPECT_EQ(localeFromRawValue("zh-hans"), std::nullopt);
}

// An empty value differs from a missing one: the first leaves "Tracking: " with nothing after it,
// the second leaves the braces in place.
TEST(MacAppStrings, TextsAndPlaceholders) {
  struct Case {
    Key key;
    Locale locale;
    std::map<std::string, std::string> values;
    std::string expected;
  };
  const Case cases[] = {
      {Key::blockedTitle, Locale::en, {{"app", "Safari"}}, "Safari is blocked"},
      {Key::blockedTitle, Locale::en, {}, "{{app}} is blocked"},
      {Key::blockedTitle, Locale::zhHans, {{"app", "Safari"}}, "已屏蔽 Safari"},
      {Key::blockedTitle, Locale::es, {{"app", "Safari"}}, "Safari está bloqueada"},
      {Key::autoTrackStartedBody, Locale::en, {{"app", ""}}, "Tracking: "},
      {Key::outOfCoinsBodyMany,
       Locale::en,
       {{"first", "Mail"}, {"count", "3"}},
       "Mail and 3 more are closed until you earn more coins."},
      // A name that looks like a placeholder is shown as it stands.
      {Key::outOfCoinsBodyMany,
       Locale::en,
       {{"first", "{{count}}"}, {"count", "3"}},
       "{{count}} and 3 more are closed until you earn more coins."},
      {Key::unknownApp, Locale::en, {}, "This app"},
      {Key::unknownAppInline, Locale::es, {}, "esta app"},
      {Key::unknownAppInline, Locale::zhHans, {}, "此应用"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(text(c.key, c.locale, c.values), c.expected) << rawValue(c.key);
  }
}

// Region and script parts do not prevent a match: zh-TW and zh-Hant-HK get Simplified Chinese, the
// one Chinese text there is. With "fr" before "es", the unsupported language is skipped rather
// than answered with English.
TEST(MacAppStrings, ResolvesTheNoticeLanguage) {
  struct Case {
    std::vector<std::string> prefs;
    Locale expected;
  };
  const Case cases[] = {
      {{"es-MX"}, Locale::es},     {{"en-GB"}, Locale::en},
      {{"zh"}, Locale::zhHans},    {{"zh-Hans"}, Locale::zhHans},
      {{"zh-TW"}, Locale::zhHans}, {{"zh-Hant-HK"}, Locale::zhHans},
      {{"fr", "de"}, Locale::en},  {{}, Locale::en},
      {{"fr", "es"}, Locale::es},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(resolve(c.prefs), c.expected) << (c.prefs.empty() ? "" : c.prefs.front());
  }
}

// Line order matters here: the grace offer comes first and the general text after the line break.
TEST(MacAppStrings, GraceNotices) {
  const auto [title, body] = blockingServiceOffGraceNotice(Locale::en);
  EXPECT_EQ(title, "Blocking service turned off");
  EXPECT_EQ(body, "You have 1 minute to turn it back on and keep your Lock in streak.\n" +
                      text(Key::blockingServiceOffBody, Locale::en));
  const auto [filterTitle, filterBody] = contentFilterOffGraceNotice(Locale::es);
  EXPECT_EQ(filterTitle, "Filtro de contenido desactivado");
  EXPECT_EQ(filterBody, text(Key::contentFilterOffGraceBody, Locale::es) + "\n" +
                            text(Key::contentFilterOffBody, Locale::es));
}

} // namespace
} // namespace qm::MacAppStrings
