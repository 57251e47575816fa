/*
 * Checks the language rules from both ends: how POSIX locale variables become a preference list,
 * and how a preference list becomes one supported tag. The tests are tables of inputs and exact
 * results, so the order of candidates and preferences is checked as well as their presence.
 * Environment variables come from a map in each case, which keeps the results independent of the
 * machine.
 */
#include "locale/LocaleResolution.h"
#include "locale/PosixLocaleNames.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using Strings = std::vector<std::string>;

// Holds neither a Traditional Chinese nor a Portuguese tag, so those preferences must go through
// the product fallbacks or fail.
const Strings kNoticeLanguages = {"en", "zh-Hans", "es"};

TEST(LocaleResolutionTest, CandidatesOfOneTag) {
  struct Case {
    std::string tag;
    Strings candidates;
  };
  // The limits are tested at their edges: 64 letters pass and 65 do not. The tag a to q has 17
  // subtags but only 33 characters, so the subtag limit alone rejects it. In sr-Latn-RS-x-a the
  // singleton x goes together with a, and sr-rs comes just before sr.
  const std::vector<Case> cases = {
      {"zh_TW", {"zh-hant-tw", "zh-hant", "zh-tw", "zh"}},
      {"zh-HK", {"zh-hant-hk", "zh-hant", "zh-hk", "zh"}},
      {"zh-CN", {"zh-hans-cn", "zh-hans", "zh-cn", "zh"}},
      {"zh", {"zh-hans", "zh"}},
      {"ZH-Hans-CN", {"zh-hans-cn", "zh-hans", "zh-cn", "zh"}},
      {"es-419", {"es-419", "es"}},
      {"en-US", {"en-us", "en"}},
      {" \ten_US\r\n", {"en-us", "en"}},
      {"de--AT", {"de-at", "de"}},
      {"de-x-foo", {"de-x-foo", "de"}},
      {"sr-Latn-RS-x-a", {"sr-latn-rs-x-a", "sr-latn-rs", "sr-latn", "sr-rs", "sr"}},
      {"", {}},
      {"   ", {}},
      {"---", {}},
      {"*", {}},
      {"*-US", {}},
      {"fr-\xc3\xa9", {}},
      {std::string(65, 'a'), {}},
      {std::string(64, 'a'), {std::string(64, 'a')}},
      {"a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q", {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(LocaleResolution::candidates(c.tag), c.candidates) << c.tag;
  }
}

TEST(LocaleResolutionTest, ResolvesAgainstTheSupportedTags) {
  struct Case {
    Strings prefs;
    Strings supported;
    std::string expected;
  };
  // pt-BR finds nothing among the notice languages, since its fallback pt-BR is not supported
  // there either, so es-MX gets its turn. With pt-BR supported, pt-PT reaches it by way of pt.
  const std::vector<Case> cases = {
      {{"zh_TW"}, kNoticeLanguages, "zh-Hans"}, // through the "zh-hant" product fallback
      {{"zh-Hant-TW", "en"}, kNoticeLanguages, "zh-Hans"},
      {{"es-419"}, kNoticeLanguages, "es"},
      {{"es-MX"}, kNoticeLanguages, "es"},
      {{"en-US"}, kNoticeLanguages, "en"},
      {{" en_US "}, kNoticeLanguages, "en"},
      {{"pt-BR", "es-MX"}, kNoticeLanguages, "es"},
      {{"pt-PT"}, {"en", "pt-BR"}, "pt-BR"},
      {{"fr", "de"}, kNoticeLanguages, "en"},
      {{"fr\xc3\xa9", "es"}, kNoticeLanguages, "es"},
      {{}, kNoticeLanguages, "en"},
      {{"de"}, {}, "xx"},
      {{"EN"}, {"En", "en"}, "En"}, // the first of two spellings wins
      {{"sr-Latn"}, {"sr-latn", "sr"}, "sr-latn"},
  };
  for (const Case &c : cases) {
    // An empty supported list gets the fallback "xx", which shows that the fallback is returned
    // without having to be supported.
    EXPECT_EQ(LocaleResolution::resolve(c.prefs, c.supported, c.supported.empty() ? "xx" : "en"),
              c.expected)
        << (c.prefs.empty() ? std::string("(none)") : c.prefs.front());
  }
}

TEST(LocaleResolutionTest, AppChoicePrefixTakesOnlyAnExactChoice) {
  EXPECT_EQ(LocaleResolution::appChoicePrefix(std::string("zh-Hans")), Strings{"zh-Hans"});
  EXPECT_EQ(LocaleResolution::appChoicePrefix(std::string("es")), Strings{"es"});
  // Exact spelling matters here, unlike in resolve.
  EXPECT_EQ(LocaleResolution::appChoicePrefix(std::string("ZH-HANS")), Strings{});
  EXPECT_EQ(LocaleResolution::appChoicePrefix(std::string("fr")), Strings{});
  EXPECT_EQ(LocaleResolution::appChoicePrefix(std::nullopt), Strings{});
}

TEST(PosixLocaleNamesTest, StripsEncodingAndModifierAndDropsTheCLocale) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"de_AT.UTF-8@euro", "de_AT"}, {"en_US.UTF-8", "en_US"},
      {"sr_RS@latin", "sr_RS"},      {"pt_BR", "pt_BR"},
      {"C", std::nullopt},           {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},       {"", std::nullopt},
      {".UTF-8", std::nullopt},
  };
  for (const auto &[name, tag] : cases) {
    EXPECT_EQ(PosixLocaleNames::languageTag(name), tag) << name;
  }
}

TEST(PosixLocaleNamesTest, PreferredLanguagesFollowTheMessageCatalogueRules) {
  struct Case {
    std::map<std::string, std::string> environment;
    Strings expected;
  };
  // The first variable with a non-empty value decides: an empty LC_ALL gives way to LANG, but
  // LC_ALL set to POSIX hides LANG and leaves no language. LANGUAGE adds entries only when that
  // deciding locale names a language.
  const std::vector<Case> cases = {
      {{{"LANG", "de_DE.UTF-8"}}, {"de_DE"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:en_GB:C"}}, {"fr", "en_GB", "de_DE"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "es_ES.UTF-8"}}, {"es_ES"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LC_ALL", "zh_TW.Big5"}}, {"zh_TW"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, {"de_DE"}},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}}, {}},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, {}},
      {{{"LANGUAGE", "fr"}}, {}},
      {{}, {}},
  };
  for (const Case &c : cases) {
    // Keeps unset (nullopt) apart from set but empty, a difference the LC_ALL case with an empty
    // value relies on.
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.environment.find(std::string(name));
      return it == c.environment.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(PosixLocaleNames::preferredLanguages(lookup), c.expected);
  }
}

} // namespace
} // namespace qm
