#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::PosixLocaleNames {

// The language tag of a POSIX locale name, without its encoding or modifier:
// "de_AT.UTF-8@euro" gives "de_AT". The C and POSIX locales (also with an
// encoding, as "C.UTF-8") name no language and give nullopt, as does text
// that is empty once stripped.
std::optional<std::string> languageTag(std::string_view localeName);

// Looks up one locale variable ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")
// in the environment or a locale settings file; nullopt when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// This process's environment.
Lookup environmentLookup();

// The user's preferred languages, most preferred first, as message catalogues
// choose them: the colon-separated LANGUAGE list, then the messages locale
// (the first set of LC_ALL, LC_MESSAGES, LANG). LANGUAGE is ignored while the
// messages locale is unset, C or POSIX, as gettext does. Names without a language
// are dropped.
std::vector<std::string> preferredLanguages(const Lookup &lookup);

} // namespace qm::PosixLocaleNames
