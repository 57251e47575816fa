#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Chooses the language of a text table from a user's preferred language
// tags. The daemon's notices and the app's own texts resolve with these same
// rules, so one user sees one language from both.
namespace LocaleResolution {

// The languages the app lets the user pick for its texts, in menu order.
inline const std::vector<std::string> &appLanguageChoices() {
  static const std::vector<std::string> choices = {"en", "zh-Hans", "es"};
  return choices;
}

// One of `supported`, spelled as given there, or `fallback`. Each preference
// is tried in turn: its candidates first as they are, then through the
// product fallbacks ("zh-hant" reads Simplified Chinese, "pt" Brazilian
// Portuguese). Never fails.
std::string resolve(const std::vector<std::string> &prefs,
                    const std::vector<std::string> &supported, const std::string &fallback);

// The lower-case tags one preference may match, most specific first:
// "zh_TW" gives zh-hant-tw, zh-hant, zh-tw, zh. Empty for a tag that is
// blank, not ASCII, longer than 64 characters, of more than 16 subtags, or
// a wildcard.
std::vector<std::string> candidates(std::string_view tag);

// The pieces joined, then ever shorter prefixes; a prefix ending in a
// one-character subtag (an extension singleton) is skipped.
std::vector<std::string> truncations(std::vector<std::string> pieces);

// The stored app language choice as a preference list: the value alone when
// it is exactly one of appLanguageChoices(), otherwise nothing.
std::vector<std::string> appChoicePrefix(const std::optional<std::string> &storedChoice);

} // namespace LocaleResolution
} // namespace qm
