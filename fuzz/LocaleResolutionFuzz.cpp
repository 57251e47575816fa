// Language resolution over any preference text, as read from a user's locale
// settings or the app's stored choice: one preference per line.
#include "locale/LocaleResolution.h"
#include "locale/PosixLocaleNames.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> prefs;
  std::size_t start = 0;
  // Using <= gives text that is empty or ends in a newline one last empty preference: "a\n" yields
  // "a" and "". The loop still ends, because start becomes size + 1 after the last line.
  while (start <= text.size()) {
    // With no newline left, find returns npos and min turns it into the end of the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    prefs.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string> supported = {"en", "zh-Hans", "es", "pt-BR"};
  const std::string chosen = qm::LocaleResolution::resolve(prefs, supported, "fallback");
  // "fallback" is not a supported tag, so it can only mean that nothing matched.
  if (chosen != "fallback" &&
      std::find(supported.begin(), supported.end(), chosen) == supported.end()) {
    __builtin_trap();
  }
  for (const std::string &pref : prefs) {
    for (const std::string &candidate : qm::LocaleResolution::candidates(pref)) {
      if (candidate.empty() || candidate.size() > 70 ||
          std::any_of(candidate.begin(), candidate.end(),
                      [](char c) { return c >= 'A' && c <= 'Z'; })) {
        __builtin_trap();
      }
    }
  }
  (void)qm::PosixLocaleNames::preferredLanguages(
      [&](std::string_view name) -> std::optional<std::string> {
        // Only LANGUAGE carries the fuzzed text; every other variable asked for reads as a fixed,
        // well-formed locale.
        return name == "LANGUAGE" ? std::optional<std::string>(text) : std::string("de_DE.UTF-8");
      });
  return 0;
}
