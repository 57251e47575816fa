/*
 * Looks up the app's fixed notice texts in a constant table and fills in their placeholders. The
 * numeric values of Key and Locale serve directly as row and column indexes, so the header's
 * enums, the locale names and the table have to keep one order. resolve yields the Locale that
 * text and the grace notice helpers take, and those helpers build on text. The raw value functions
 * translate between enum values and their string names.
 */
#include "app/notifications/MacAppStrings.h"
// Platform layer: where the texts would name a Mac, they name this platform's
// things (this computer, the browser extension); keys stay as they are.

#include "base/text/Placeholders.h"
#include "locale/LocaleResolution.h"

#include <array>

namespace qm::MacAppStrings {

namespace {

// One table line. The name is stored without the common prefix, and the position in texts is the
// numeric value of Locale, so a new language needs its column at that same place in each row. An
// empty text counts as a missing translation.
struct Row {
  std::string_view name;
  std::array<std::string_view, kLocaleCount> texts; // en, zh-Hans, es
};

constexpr std::array<std::string_view, kLocaleCount> kLocaleNames = {"en", "zh-Hans", "es"};

// One row per key, in key order.
constexpr std::array<Row, kKeyCount> kTable = {{
    {"autoTrackStartedBody", {"Tracking: {{app}}", "正在追踪：{{app}}", "En seguimiento: {{app}}"}},
    {"autoTrackStartedTitle",
     {"Auto-tracking started", "自动追踪已开始", "Seguimiento automático iniciado"}},
    {"autoTrackStoppedBody",
     {"Tracked app closed", "被追踪的应用已关闭", "Se cerró la app en seguimiento"}},
    {"autoTrackStoppedTitle",
     {"Auto-tracking stopped", "自动追踪已停止", "Seguimiento automático detenido"}},
    {"blockedTitle", {"{{app}} is blocked", "已屏蔽 {{app}}", "{{app}} está bloqueada"}},
    {"blockedTitleUnnamed", {"This app is blocked", "已屏蔽此应用", "Esta app está bloqueada"}},
    {"blockingServiceOffBody",
     {"Blocking has stopped on this computer: apps and websites open freely, and any metering that "
      "was running keeps spending coins. Turn it back on from the Corvanta menu to resume "
      "blocking.",
      "这台电脑已停止屏蔽：应用和网站都可以随意打开，正在进行的计量会继续消耗金币。从柯梵菜单重新"
      "开启它即可恢复屏蔽。",
      "El bloqueo se detuvo en este equipo: las apps y los sitios web se abren libremente, y la "
      "medición que estaba en curso sigue gastando monedas. Vuelve a activarlo desde el menú de "
      "Corvanta para reanudar el bloqueo."}},
    {"blockingServiceOffGraceBody",
     {"You have 1 minute to turn it back on and keep your Lock in streak.",
      "你有 1 分钟时间重新开启它，以保住你的锁定连胜。",
      "Tienes 1 minuto para volver a activarlo y conservar tu racha de enfoque."}},
    {"blockingServiceOffGraceMenu",
     {"Blocking service is off. Turn it back on now to keep your streak.",
      "屏蔽服务已关闭。请立即重新开启，以保住你的连胜。",
      "El servicio de bloqueo está desactivado. Vuelve a activarlo ahora para conservar tu "
      "racha."}},
    {"blockingServiceOffTitle",
     {"Blocking service turned off", "屏蔽服务已关闭", "Servicio de bloqueo desactivado"}},
    {"contentFilterOffBody",
     {"Websites are no longer blocked on this computer, except in browsers with the Corvanta "
      "extension. Turn it back on from the Corvanta menu to block them again.",
      "这台电脑上的网站不再被屏蔽，安装了柯梵扩展的浏览器除外。从柯梵菜单重新开启它即可再次屏蔽"
      "网站。",
      "Los sitios web ya no se bloquean en este equipo, salvo en los navegadores con la extensión "
      "de "
      "Corvanta. Vuelve a activarlo desde el menú de Corvanta para volver a bloquearlos."}},
    {"contentFilterOffGraceBody",
     {"You have 1 minute to turn it back on and keep your Lock in streak.",
      "你有 1 分钟时间重新开启它，以保住你的锁定连胜。",
      "Tienes 1 minuto para volver a activarlo y conservar tu racha de enfoque."}},
    {"contentFilterOffGraceMenu",
     {"Content filter is off. Turn it back on now to keep your streak.",
      "内容过滤器已关闭。请立即重新开启，以保住你的连胜。",
      "El filtro de contenido está desactivado. Vuelve a activarlo ahora para conservar tu "
      "racha."}},
    {"contentFilterOffTitle",
     {"Content filter turned off", "内容过滤器已关闭", "Filtro de contenido desactivado"}},
    {"couldNotOpenBody",
     {"Corvanta couldn't confirm permission to start metering.", "柯梵无法确认开始计量的权限。",
      "Corvanta no pudo confirmar el permiso para empezar a medir."}},
    {"couldNotOpenTitle",
     {"{{app}} couldn't open", "无法打开 {{app}}", "No se pudo abrir {{app}}"}},
    {"couldNotOpenTitleUnnamed",
     {"This app couldn't open", "无法打开此应用", "No se pudo abrir esta app"}},
    {"outOfCoinsBodyAppsUnnamed",
     {"{{count}} apps are closed until you earn more coins.",
      "{{count}} 个应用已关闭，赚到更多金币后才能再次使用。",
      "Se cerraron {{count}} apps hasta que ganes más monedas."}},
    {"outOfCoinsBodyMany",
     {"{{first}} and {{count}} more are closed until you earn more coins.",
      "{{first}} 和另外 {{count}} 项已关闭，赚到更多金币后才能再次使用。",
      "Se cerraron {{first}} y {{count}} más hasta que ganes más monedas."}},
    {"outOfCoinsBodyOne",
     {"{{target}} is closed until you earn more coins.",
      "{{target}} 已关闭，赚到更多金币后才能再次使用。",
      "Se cerró {{target}} hasta que ganes más monedas."}},
    {"outOfCoinsBodyOneUnnamed",
     {"This app is closed until you earn more coins.", "此应用已关闭，赚到更多金币后才能再次使用。",
      "Se cerró esta app hasta que ganes más monedas."}},
    {"outOfCoinsBodyTwo",
     {"{{first}} and {{second}} are closed until you earn more coins.",
      "{{first}} 和 {{second}} 已关闭，赚到更多金币后才能再次使用。",
      "Se cerraron {{first}} y {{second}} hasta que ganes más monedas."}},
    {"outOfCoinsTitle", {"Out of coins", "金币用完了", "Sin monedas"}},
    {"reasonActiveTask",
     {"Your current task blocks this app.", "你当前的任务屏蔽了此应用。",
      "Tu tarea actual bloquea esta app."}},
    {"reasonAlwaysBlocked",
     {"This app is fully blocked right now.", "此应用现在被完全屏蔽。",
      "Esta app está totalmente bloqueada ahora."}},
    {"reasonCoinsDepleted",
     {"You're out of coins for metered apps.", "你的金币已用完，无法使用计量类应用。",
      "Te quedaste sin monedas para las apps medidas."}},
    {"reasonDailyCap",
     {"You've reached your daily metering limit.", "你已达到计量的每日上限。",
      "Llegaste a tu límite diario de medición."}},
    {"reasonSituation",
     {"Your current situation blocks this app.", "你当前的情境屏蔽了此应用。",
      "Tu Situación actual bloquea esta app."}},
    {"reasonUnspecified",
     {"Blocking is active for this app right now.", "此应用当前处于屏蔽状态。",
      "El bloqueo está activo para esta app en este momento."}},
    {"taskResumedBody",
     {"Metering has ended. Your task has resumed.", "计量已结束，你的任务已恢复。",
      "La medición terminó. Tu tarea se reanudó."}},
    {"taskResumedTitle", {"Back to {{task}}", "回到 {{task}}", "De vuelta a {{task}}"}},
    {"unknownApp", {"This app", "此应用", "Esta app"}},
    {"unknownAppInline", {"this app", "此应用", "esta app"}},
}};

// The dot at the end belongs to the prefix, because rawValue appends the table name to it
// directly.
const std::string kKeyPrefix = "macApp.notice.";

} // namespace

std::string_view rawValue(Locale locale) { return kLocaleNames[static_cast<std::size_t>(locale)]; }

// The position found is the enum value, so "es" at index 2 becomes Locale::es. Unknown or empty
// text gives no value.
std::optional<Locale> localeFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kLocaleCount; ++i) {
    if (kLocaleNames[i] == text) {
      return static_cast<Locale>(i);
    }
  }
  return std::nullopt;
}

// The row is found by the key's number alone, without comparing names. Two swapped rows in the
// table would still compile, but each of the two keys would get the other's name and texts.
std::string rawValue(Key key) {
  return kKeyPrefix + std::string(kTable[static_cast<std::size_t>(key)].name);
}

// Inverse of rawValue(Key). "macApp.notice.unknownApp" loses its prefix and the rest is compared
// with whole row names, so it does not match "unknownAppInline". A bare "unknownApp" without the
// prefix gives no value.
std::optional<Key> keyFromRawValue(std::string_view text) {
  if (!text.starts_with(kKeyPrefix)) {
    return std::nullopt;
  }
  text.remove_prefix(kKeyPrefix.size());
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (kTable[i].name == text) {
      return static_cast<Key>(i);
    }
  }
  return std::nullopt;
}

std::string text(Key key, Locale locale, const std::map<std::string, std::string> &values) {
  const Row &row = kTable[static_cast<std::size_t>(key)];
  std::string_view chosen = row.texts[static_cast<std::size_t>(locale)];
  // For Locale::en this picks the same cell again, so an empty English text leads on to the raw
  // key below.
  if (chosen.empty()) {
    chosen = row.texts[static_cast<std::size_t>(Locale::en)];
  }
  if (chosen.empty()) {
    return rawValue(key);
  }
  // text:: is the namespace, although a function of that name encloses this line: a name before ::
  // is looked up among namespaces and types, not functions. A placeholder with no entry in values
  // stays in the result, so blockedTitle without "app" reads "{{app}} is blocked".
  return text::fillPlaceholders(chosen, values);
}

Locale resolve(const std::vector<std::string> &preferredLanguages) {
  // The table holds views, so an owned copy of the names is built on the first call and kept.
  static const std::vector<std::string> supported(kLocaleNames.begin(), kLocaleNames.end());
  // The resolver answers with a name, which is turned back into an enum value here. value_or
  // covers a name that is not in the table.
  return localeFromRawValue(LocaleResolution::resolve(preferredLanguages, supported, "en"))
      .value_or(Locale::en);
}

// For the content filter in English the second string starts "You have 1 minute to turn it back
// on" and goes on after a line break with "Websites are no longer blocked". No placeholder values
// are passed on, so the three keys must have texts without placeholders, or the braces would show.
std::pair<std::string, std::string> offGraceNotice(Locale locale, Key title, Key graceBody,
                                                   Key body) {
  return {text(title, locale), text(graceBody, locale) + "\n" + text(body, locale)};
}

std::pair<std::string, std::string> blockingServiceOffGraceNotice(Locale locale) {
  return offGraceNotice(locale, Key::blockingServiceOffTitle, Key::blockingServiceOffGraceBody,
                        Key::blockingServiceOffBody);
}

// The grace line is a key of its own with the same wording as the blocking service's, so a change
// to one does not reach the other.
std::pair<std::string, std::string> contentFilterOffGraceNotice(Locale locale) {
  return offGraceNotice(locale, Key::contentFilterOffTitle, Key::contentFilterOffGraceBody,
                        Key::contentFilterOffBody);
}

} // namespace qm::MacAppStrings
