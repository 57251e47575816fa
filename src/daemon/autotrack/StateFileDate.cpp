/*
 * Converts dates between epoch seconds and JSON text. Both member readers end in dateFromJson, so
 * one rule decides what counts as a date, and they pass the key along to name the member in the
 * error.
 */
#include "daemon/autotrack/StateFileDate.h"

#include "base/time/TimeFormat.h"

#include <string>

namespace qm::statefile {

json::Json dateToJson(double epochSeconds) { return timefmt::formatISO8601(epochSeconds); }

double dateFromJson(const json::Json &value, std::string_view what) {
  // The text is fetched by reference below, which needs a string, so other types become a
  // DecodeError first.
  if (!value.is_string()) {
    throw json::DecodeError(std::string(what) + ": expected a date text");
  }
  auto parsed = timefmt::parseISO8601WholeSeconds(value.get_ref<const std::string &>());
  if (!parsed) {
    throw json::DecodeError(std::string(what) + ": not a whole-second RFC 3339 date");
  }
  return *parsed;
}

double requireDate(const json::Json &object, std::string_view key) {
  return dateFromJson(json::requireMember(object, key), key);
}

std::optional<double> optionalDate(const json::Json &object, std::string_view key) {
  const json::Json *member = json::optionalMember(object, key);
  if (member == nullptr) {
    return std::nullopt;
  }
  return dateFromJson(*member, key);
}

} // namespace qm::statefile
