/*
 * Turns a notice key and a language into display text from a table built into the program. The
 * enum values serve directly as indexes, the key for the row and the locale for the column, so the
 * enums, the name lists and the table must keep the same order. A lookup falls back from the
 * chosen language to English and then to the raw key, and fills in placeholders last. Locales also
 * convert to and from their raw text, so a stored language can be read back.
 */
#include "daemon/removal/DaemonStrings.h"
// Platform layer: where the texts would name a Mac, they name this platform's
// things (this computer, the browser extension); keys stay as they are.

#include "base/text/Placeholders.h"

#include <array>
#include <utility>

namespace qm::DaemonStrings {

namespace {

// Must match the number of Key enumerators. Too many entries in an array do not compile, but too
// few do: the rest become empty strings.
constexpr std::size_t kKeyCount = 16;
constexpr std::size_t kLocaleCount = 3;

// Indexed by Key: durationDay has the value 6 and picks the seventh name, giving
// "macUninstall.notice.durationDay".
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "blockingOffBody",      "blockingOffSubtitle", "cannotQueueBody", "cannotQueueTitle",
    "completionBody",       "completionTitle",     "durationDay",     "durationDays",
    "durationHour",         "durationHours",       "durationMinute",  "durationMinutes",
    "queuedBodyAppMissing", "queuedBodyInApp",     "queuedSubtitle",  "queuedTitle"};

constexpr std::array<std::string_view, kLocaleCount> kLocaleNames = {"en", "zh-Hans", "es"};

using Row = std::array<std::string_view, kLocaleCount>;

// One row per key, in Key order; columns en, zh-Hans, es.
constexpr std::array<Row, kKeyCount> kTable = {{
    {"Corvanta stopped blocking on this computer. If you use its browser extension, remove it from "
     "your browser.",
     "柯梵已停止在此电脑上拦截。如果你使用其浏览器扩展，请在浏览器中将其移除。",
     "Corvanta dejó de bloquear en este equipo. Si usas su extensión del navegador, quítala del "
     "navegador."},
    {"Blocking is off", "拦截已停止", "El bloqueo está desactivado"},
    {"To stop blocking on this computer, reinstall Corvanta and sign in.",
     "如需停止此电脑上的拦截，请重新安装柯梵并登录。",
     "Para dejar de bloquear en este equipo, reinstala Corvanta e inicia sesión."},
    {"Blocking is still on", "拦截仍在生效", "El bloqueo sigue activado"},
    {"Corvanta stopped blocking on this computer. If you use its browser extension, remove it from "
     "your browser.",
     "柯梵已停止在此电脑上拦截。如果你使用其浏览器扩展，请在浏览器中将其移除。",
     "Corvanta dejó de bloquear en este equipo. Si usas su extensión del navegador, quítala del "
     "navegador."},
    {"Corvanta's blocking service was removed", "柯梵的拦截服务已被移除",
     "Se eliminó el servicio de bloqueo de Corvanta"},
    {"1 day", "1 天", "1 día"},
    {"{{count}} days", "{{count}} 天", "{{count}} días"},
    {"1 hour", "1 小时", "1 hora"},
    {"{{count}} hours", "{{count}} 小时", "{{count}} horas"},
    {"1 minute", "1 分钟", "1 minuto"},
    {"{{count}} minutes", "{{count}} 分钟", "{{count}} minutos"},
    {"Blocked apps and sites stay blocked on this computer until your cooldown ends (about "
     "{{duration}}). Reinstall Corvanta before then to cancel. If you use its browser extension, "
     "remove that too.",
     "在冷却期结束前（约 {{duration}}），此电脑"
     "上已拦截的应用和网站会继续被拦截。在此之前重新安装柯梵即可取消。如果你使用其浏览器"
     "扩展，也请将其移除。",
     "Las apps y sitios bloqueados siguen bloqueados en este equipo hasta que termine tu período "
     "de "
     "espera (aproximadamente {{duration}}). Reinstala Corvanta antes de eso para cancelar. Si "
     "usas su extensión del navegador, quítala también."},
    {"Your uninstall is already scheduled. Blocked apps and sites stay blocked on this computer "
     "until "
     "your cooldown ends (about {{duration}}). If you use its browser extension, remove that too.",
     "你已安排卸载。在冷却期结束前（约 {{duration}}），此电脑"
     "上已拦截的应用和网站会继续被拦截。如果你使用其浏览器扩展，也请将其移除。",
     "Tu desinstalación ya está programada. Las apps y sitios bloqueados siguen bloqueados en este "
     "equipo hasta que termine tu período de espera (aproximadamente {{duration}}). Si usas su "
     "extensión del navegador, quítala también."},
    {"Your blocks stay on for now", "你的拦截暂时保持生效",
     "Tus bloqueos siguen activos por ahora"},
    {"Corvanta was removed", "柯梵已被移除", "Se eliminó Corvanta"},
}};

} // namespace

std::string rawValue(Key key) {
  return "macUninstall.notice." + std::string(kKeyNames[static_cast<std::size_t>(key)]);
}

std::string_view rawValue(Locale locale) { return kLocaleNames[static_cast<std::size_t>(locale)]; }

// Only an exact match counts, including case: "zh-Hans" is found, while "EN" or "es-MX" gives
// nullopt and leaves the choice of a default to the caller.
std::optional<Locale> localeFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kLocaleCount; ++i) {
    if (kLocaleNames[i] == text) {
      return static_cast<Locale>(i);
    }
  }
  return std::nullopt;
}

// For durationDays in es with count set to "3", row 7 and column 2 hold "{{count}} días", which
// becomes "3 días". The enum values are not range-checked, so a value cast from an unchecked
// number would read outside the table.
std::string text(Key key, Locale locale, const std::map<std::string, std::string> &variables) {
  const Row &row = kTable[static_cast<std::size_t>(key)];
  std::string_view chosen = row[static_cast<std::size_t>(locale)];
  // An empty cell stands for a missing translation, so a new row may leave a language blank until
  // its text exists.
  if (chosen.empty()) {
    chosen = row[static_cast<std::size_t>(Locale::en)];
  }
  // The raw key is returned without filling placeholders, since it has none.
  return chosen.empty() ? rawValue(key) : text::fillPlaceholders(chosen, variables);
}

} // namespace qm::DaemonStrings
