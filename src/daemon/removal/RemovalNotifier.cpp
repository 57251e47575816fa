/*
 * Turns a removal notice into the command line that shows it to the person at the console. The
 * steps are separate calls: find that person, pick a language from their files, render the notice
 * into title, subtitle and body, and build the argument list. Nothing here starts the command. No
 * call depends on state left by an earlier one, and language settings that are missing or
 * unreadable lead to the next source and in the end to English.
 */
#include "daemon/removal/RemovalNotifier.h"

#include "base/files/AtomicFile.h"
#include "base/json/Json.h"
#include "locale/LocaleResolution.h"
#include "locale/PosixLocaleNames.h"
#include "platform/AppUserFolders.h"

#include <cmath>
#include <map>
#include <sys/stat.h>

namespace qm::RemovalNotifier {

namespace {

using DaemonStrings::Key;

// The singular text takes no count, so 0 and 1 both read "1 minute".
std::string countText(Key one, Key many, double count, DaemonStrings::Locale locale) {
  if (count <= 1) {
    return DaemonStrings::text(one, locale);
  }
  return DaemonStrings::text(many, locale,
                             {{"count", std::to_string(static_cast<long long>(count))}});
}

// KEY=VALUE lines as in locale.conf; quotes around a value are dropped.
std::map<std::string, std::string> localeSettings(const std::string &path) {
  std::map<std::string, std::string> values;
  const auto text = readBoundedRegularFile(path, kPreferenceFileMaxBytes, std::nullopt);
  if (!text) {
    return values;
  }
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) {
      end = text->size();
    }
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) {
      continue;
    }
    std::string value = line.substr(equals + 1);
    // Both ends must carry the same quote, and the minimum length of 2 keeps a lone quote from
    // matching itself. LANG="en_GB.UTF-8" yields en_GB.UTF-8.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values.emplace(line.substr(0, equals), value);
  }
  return values;
}

// Returns the stored text as it is, without checking that the app offers that language. A missing
// file, a foreign owner, bad JSON or a value that is no string all give nothing, and the locale
// settings then decide.
std::optional<std::string> storedAppChoice(const std::string &defaultsFile, std::uint32_t uid) {
  const auto text = readBoundedRegularFile(defaultsFile, kPreferenceFileMaxBytes, uid);
  if (!text) {
    return std::nullopt;
  }
  const auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto found = parsed->find(std::string(kAppLanguageKey));
  if (found == parsed->end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

} // namespace

std::string_view rawValue(Origin origin) {
  return origin == Origin::appMissing ? "app_missing" : "in_app";
}

std::optional<Origin> originFromRawValue(std::string_view text) {
  if (text == "app_missing") {
    return Origin::appMissing;
  }
  if (text == "in_app") {
    return Origin::inApp;
  }
  return std::nullopt;
}

std::string formatDuration(double seconds, DaemonStrings::Locale locale) {
  // Has to come first: converting NaN or infinity to an integer in countText would be undefined.
  if (!std::isfinite(seconds) || seconds < 0) {
    seconds = 0;
  }
  const double minutes = std::ceil(seconds / 60);
  // The unit is chosen by the rounded value: 3600 s gives 60 and stays in minutes, 3601 s gives 61
  // and moves on to hours, where it becomes 2.
  if (minutes <= 60) {
    return countText(Key::durationMinute, Key::durationMinutes, minutes, locale);
  }
  // Starts again from the seconds, not the rounded minutes, so roundings do not add up. 86401 s
  // gives 25 hours, which moves on to 2 days.
  const double hours = std::ceil(seconds / 3600);
  if (hours <= 24) {
    return countText(Key::durationHour, Key::durationHours, hours, locale);
  }
  return countText(Key::durationDay, Key::durationDays, std::ceil(seconds / 86400), locale);
}

Rendered render(const Kind &kind, DaemonStrings::Locale locale) {
  const auto text = [locale](Key key) { return DaemonStrings::text(key, locale); };
  switch (kind.type) {
  case Kind::queued: {
    const Key body =
        kind.origin == Origin::appMissing ? Key::queuedBodyAppMissing : Key::queuedBodyInApp;
    return {text(Key::queuedTitle), text(Key::queuedSubtitle),
            DaemonStrings::text(body, locale,
                                {{"duration", formatDuration(kind.remainingSeconds, locale)}})};
  }
  case Kind::blockingOff:
    return {text(Key::queuedTitle), text(Key::blockingOffSubtitle), text(Key::blockingOffBody)};
  case Kind::cannotQueue:
    return {text(Key::cannotQueueTitle), "", text(Key::cannotQueueBody)};
  case Kind::completion:
    return {text(Key::completionTitle), "", text(Key::completionBody)};
  }
  return {};
}

std::optional<ConsoleUser> consoleUser(const platform::Users &users) {
  const auto uid = users.consoleUid();
  if (!uid || *uid == 0) {
    return std::nullopt;
  }
  // The uid alone is not enough: argv hands the name to runuser, so an entry without one is
  // refused like an unknown uid.
  const auto entry = users.byUid(*uid);
  if (!entry || entry->name.empty()) {
    return std::nullopt;
  }
  return ConsoleUser{entry->name, entry->uid, entry->home};
}

DaemonStrings::Locale locale(const std::string &home, std::optional<std::uint32_t> uid,
                             std::string_view appIdentifier,
                             const std::vector<std::string> &systemFiles) {
  std::vector<std::string> preferences;
  // Ownership can only be checked against a known uid, so without one the app's choice is left
  // out.
  if (uid) {
    preferences = LocaleResolution::appChoicePrefix(
        storedAppChoice(platform::AppUserFolders::forHome(home, appIdentifier).defaultsFile, *uid));
  }
  // The user's own settings decide when the user has any; otherwise the
  // system's first file that has some.
  std::map<std::string, std::string> settings = localeSettings(home + "/.config/locale.conf");
  // Any setting ends the search, even one that names no language: with LANG=C.UTF-8 in the user's
  // file the system files stay unread and the notice is in English.
  for (const std::string &file : systemFiles) {
    if (!settings.empty()) {
      break;
    }
    settings = localeSettings(file);
  }
  const auto system = PosixLocaleNames::preferredLanguages(
      [&settings](std::string_view name) -> std::optional<std::string> {
        const auto found = settings.find(std::string(name));
        if (found == settings.end()) {
          return std::nullopt;
        }
        return found->second;
      });
  // Order is rank: the app's choice stays ahead of the locale settings.
  preferences.insert(preferences.end(), system.begin(), system.end());
  return locale(preferences);
}

DaemonStrings::Locale locale(const std::vector<std::string> &preferredLanguages) {
  const std::string tag =
      LocaleResolution::resolve(preferredLanguages, LocaleResolution::appLanguageChoices(), "en");
  // A resolved tag that is no notice locale falls back to English as well.
  return DaemonStrings::localeFromRawValue(tag).value_or(DaemonStrings::Locale::en);
}

std::string soundPath(const std::string &home) {
  return platform::AppUserFolders::forHome(home).sounds + "/" + std::string(kSoundName) + ".oga";
}

bool hasSound(const std::string &home) {
  struct stat info {};
  return ::stat(soundPath(home).c_str(), &info) == 0;
}

std::optional<std::string> readBoundedRegularFile(const std::string &path, std::size_t maxBytes,
                                                  std::optional<uid_t> owner) {
  return files::readFile(path, maxBytes, files::Links::refuse, nullptr, owner);
}

std::vector<std::string> argv(const Rendered &rendered, const ConsoleUser &user, bool withSound) {
  const std::string runtime = "/run/user/" + std::to_string(user.uid);
  // No shell takes part: each element reaches its program as one argument. The first "--" ends
  // runuser's own options, and env sets the session variables after the switch to the user.
  std::vector<std::string> result = {"/usr/sbin/runuser",
                                     "-u",
                                     user.name,
                                     "--",
                                     "/usr/bin/env",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
                                     "XDG_RUNTIME_DIR=" + runtime,
                                     "/usr/bin/notify-send",
                                     "--app-name=Corvanta"};
  if (withSound) {
    result.push_back("--hint=string:sound-file:" + soundPath(user.home));
  }
  // Notifications have a summary and a body: the subtitle leads the body.
  const std::string body =
      rendered.subtitle.empty() ? rendered.body : rendered.subtitle + "\n" + rendered.body;
  // The "--" keeps a title or body that begins with a dash from being read as an option of
  // notify-send.
  result.insert(result.end(), {"--", rendered.title, body});
  return result;
}

} // namespace qm::RemovalNotifier
