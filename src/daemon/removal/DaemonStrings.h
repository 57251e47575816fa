#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::DaemonStrings {

// The texts of the daemon's notices, in table order.
enum class Key {
  blockingOffBody,
  blockingOffSubtitle,
  cannotQueueBody,
  cannotQueueTitle,
  completionBody,
  completionTitle,
  durationDay,
  durationDays,
  durationHour,
  durationHours,
  durationMinute,
  durationMinutes,
  queuedBodyAppMissing,
  queuedBodyInApp,
  queuedSubtitle,
  queuedTitle,
};

// The notice languages; stored in the removal marker by their raw text.
enum class Locale { en, zhHans, es };

// "macUninstall.notice." followed by the key's name.
std::string rawValue(Key key);
std::string_view rawValue(Locale locale);
std::optional<Locale> localeFromRawValue(std::string_view text);

// The key's text in the locale (English when the locale lacks it, the raw key
// when English lacks it too), with every "{{name}}" of a given variable
// replaced by its value as plain text. Unknown placeholders stay.
std::string text(Key key, Locale locale, const std::map<std::string, std::string> &variables = {});

} // namespace qm::DaemonStrings
