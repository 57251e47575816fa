/*
 * Turns POSIX locale variables into an ordered list of language tags. preferredLanguages reads
 * them through a Lookup, so the process environment can be replaced by another source, and passes
 * each name through languageTag, which drops those without a language.
 */
#include "locale/PosixLocaleNames.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace qm::PosixLocaleNames {

std::optional<std::string> languageTag(std::string_view localeName) {
  // Without a '.' or '@' this is npos, and substr then takes the whole name.
  const std::size_t end = localeName.find_first_of(".@");
  const std::string_view tag = localeName.substr(0, end);
  if (tag.empty() || tag == "C" || tag == "POSIX") {
    return std::nullopt;
  }
  return std::string(tag);
}

Lookup environmentLookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to nothing gives an empty string, not nullopt.
    const char *value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
}

std::vector<std::string> preferredLanguages(const Lookup &lookup) {
  std::optional<std::string> messagesLocale;
  for (const char *name : std::array{"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = lookup(name); value && !value->empty()) {
      messagesLocale = std::move(value);
      break;
    }
  }
  const std::optional<std::string> messagesTag =
      messagesLocale ? languageTag(*messagesLocale) : std::nullopt;

  std::vector<std::string> out;
  // An unset messages locale is the C locale too.
  if (messagesTag) {
    if (const auto list = lookup("LANGUAGE")) {
      std::size_t start = 0;
      // "fr:en_GB:C" gives fr and en_GB; C and empty entries yield no tag.
      while (start <= list->size()) {
        const std::size_t colon = std::min(list->find(':', start), list->size());
        if (auto tag = languageTag(std::string_view(*list).substr(start, colon - start))) {
          out.push_back(std::move(*tag));
        }
        start = colon + 1;
      }
    }
  }
  if (messagesTag) {
    // Added last without a check for repeats, so a language also named in LANGUAGE appears twice.
    out.push_back(*messagesTag);
  }
  return out;
}

} // namespace qm::PosixLocaleNames
