/*
 * Checks both ends of the language preference with tables: the list built from a stored value, and
 * the parsing and storing of what the page sends. Each row gets a fresh FakeUserDefaults, so
 * nothing carries over between rows.
 */
#include "app/shell/AppLanguagePreference.h"

#include "platform/fakes/FakeUserDefaults.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using platform::DefaultsValue;
using Strings = std::vector<std::string>;
namespace Pref = AppLanguagePreference;

TEST(AppLanguagePreferenceTest, PreferredLanguagesPutAValidChoiceFirst) {
  // "en-GB" is there twice to show that the system list is passed on as given, duplicates
  // included.
  const Strings system = {"en-GB", "de-DE", "en-GB"};
  struct Case {
    std::string name;
    std::optional<DefaultsValue> stored;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, system},
      {"zh-Hans", DefaultsValue::string("zh-Hans"), {"zh-Hans", "en-GB", "de-DE", "en-GB"}},
      {"es", DefaultsValue::string("es"), {"es", "en-GB", "de-DE", "en-GB"}},
      {"French", DefaultsValue::string("fr"), system},
      {"capitals", DefaultsValue::string("ZH-HANS"), system},
      {"a number", DefaultsValue::integer(1), system},
  };
  for (const Case &c : cases) {
    platform::FakeUserDefaults defaults;
    if (c.stored) {
      // Put straight into the fake, since parse and store would never write "fr" or a number.
      defaults.values.insert_or_assign(Pref::kDefaultsKey, *c.stored);
    }
    EXPECT_EQ(appPreferredLanguages(defaults, system), c.expected) << c.name;
  }
}

TEST(AppLanguagePreferenceTest, PageChoiceIsParsedAndStored) {
  struct Case {
    std::optional<std::string> sent;
    Pref::Parsed parsed;
    // With "es" stored beforehand, none proves that the key was removed, and "es" that nothing was
    // written.
    std::optional<std::string> storedAfter; // starting from "es"
  };
  const std::vector<Case> cases = {
      {"system", Pref::FollowSystem{}, std::nullopt},
      {"zh-Hans", Pref::Choice{"zh-Hans"}, "zh-Hans"},
      {"en", Pref::Choice{"en"}, "en"},
      {"ZH-HANS", Pref::Invalid{}, "es"},
      {"de", Pref::Invalid{}, "es"},
      {"", Pref::Invalid{}, "es"},
      {std::nullopt, Pref::Invalid{}, "es"},
  };
  for (const Case &c : cases) {
    const std::string name = c.sent.value_or("(absent)");
    EXPECT_EQ(Pref::parse(c.sent), c.parsed) << name;
    platform::FakeUserDefaults defaults;
    defaults.values.insert_or_assign(Pref::kDefaultsKey, DefaultsValue::string("es"));
    // Takes the expected value, not the result of parse, so a parsing failure does not spill into
    // the storing checks. Invalid rows expect success too.
    EXPECT_TRUE(Pref::store(defaults, c.parsed)) << name;
    EXPECT_EQ(defaults.stringValue(Pref::kDefaultsKey), c.storedAfter) << name;
  }
}

} // namespace
} // namespace qm
