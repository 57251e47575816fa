#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::MacAppStrings {

// Every fixed text the app itself writes into a notice or a menu line, in
// English, Simplified Chinese and Spanish. Texts the backend sends never
// pass through here.
enum class Locale { en, zhHans, es };

inline constexpr std::size_t kLocaleCount = 3;

// Alphabetical by name; the raw value is "macApp.notice." + the name.
enum class Key {
  autoTrackStartedBody,
  autoTrackStartedTitle,
  autoTrackStoppedBody,
  autoTrackStoppedTitle,
  blockedTitle,
  blockedTitleUnnamed,
  blockingServiceOffBody,
  blockingServiceOffGraceBody,
  blockingServiceOffGraceMenu,
  blockingServiceOffTitle,
  contentFilterOffBody,
  contentFilterOffGraceBody,
  contentFilterOffGraceMenu,
  contentFilterOffTitle,
  couldNotOpenBody,
  couldNotOpenTitle,
  couldNotOpenTitleUnnamed,
  outOfCoinsBodyAppsUnnamed,
  outOfCoinsBodyMany,
  outOfCoinsBodyOne,
  outOfCoinsBodyOneUnnamed,
  outOfCoinsBodyTwo,
  outOfCoinsTitle,
  reasonActiveTask,
  reasonAlwaysBlocked,
  reasonCoinsDepleted,
  reasonDailyCap,
  reasonSituation,
  reasonUnspecified,
  taskResumedBody,
  taskResumedTitle,
  unknownApp,
  unknownAppInline,
};

inline constexpr std::size_t kKeyCount = 33;

std::string_view rawValue(Locale locale);
// Exact, case-sensitive.
std::optional<Locale> localeFromRawValue(std::string_view text);
std::string rawValue(Key key);
std::optional<Key> keyFromRawValue(std::string_view text);

// The key's text in the locale (English when the locale lacks it, the raw
// key when English lacks it too) with its placeholders filled in one pass.
// Placeholder names go without braces: {"app", "Safari"}.
std::string text(Key key, Locale locale, const std::map<std::string, std::string> &values = {});

// The notice language for a preferred-language list (the app's choice
// first, then the system's); English when none is supported.
Locale resolve(const std::vector<std::string> &preferredLanguages);

// A switched-off notice that still offers its grace minute: the title, and
// the grace line above the body.
std::pair<std::string, std::string> offGraceNotice(Locale locale, Key title, Key graceBody,
                                                   Key body);
std::pair<std::string, std::string> blockingServiceOffGraceNotice(Locale locale);
std::pair<std::string, std::string> contentFilterOffGraceNotice(Locale locale);

} // namespace qm::MacAppStrings
