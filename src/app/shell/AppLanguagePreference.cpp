/*
 * Carries the app's language choice from the page's text to the list used for text lookups. parse
 * turns the text into a typed value, store writes or removes one defaults key accordingly, and
 * appPreferredLanguages later reads that key back.
 */
#include "app/shell/AppLanguagePreference.h"

#include "locale/LocaleResolution.h"

#include <algorithm>

namespace qm {

AppLanguagePreference::Parsed
AppLanguagePreference::parse(const std::optional<std::string> &preference) {
  if (!preference) {
    return Invalid{};
  }
  if (*preference == "system") {
    return FollowSystem{};
  }
  const auto &choices = LocaleResolution::appLanguageChoices();
  if (std::find(choices.begin(), choices.end(), *preference) != choices.end()) {
    return Choice{*preference};
  }
  return Invalid{};
}

Status AppLanguagePreference::store(platform::UserDefaults &defaults, const Parsed &parsed) {
  if (std::holds_alternative<FollowSystem>(parsed)) {
    // "system" is never stored as a value: the missing key is what stands for it.
    return defaults.remove(kDefaultsKey);
  }
  if (const auto *choice = std::get_if<Choice>(&parsed)) {
    return defaults.set(kDefaultsKey, platform::DefaultsValue::string(choice->code));
  }
  return Status::ok();
}

std::vector<std::string> appPreferredLanguages(const platform::UserDefaults &defaults,
                                               const std::vector<std::string> &system) {
  // An unsupported stored value, such as "fr", adds nothing here, which leaves the system list
  // alone.
  std::vector<std::string> languages =
      LocaleResolution::appChoicePrefix(defaults.stringValue(AppLanguagePreference::kDefaultsKey));
  languages.insert(languages.end(), system.begin(), system.end());
  return languages;
}

} // namespace qm
