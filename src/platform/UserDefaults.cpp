/*
 * Typed values and typed reads over a key-value settings store, with JSON as the stored form. The
 * factories wrap a C++ value in a JSON node, and the matching accessors check the node's type
 * before giving it back, so a mismatch reads as nullopt. JSON has no date type, so a date travels
 * as an object with one tagged member. On the store side, both writes go through update() and the
 * typed reads go through value(), then the accessor for the wanted type.
 */
#include "platform/UserDefaults.h"

#include "base/time/TimeFormat.h"

#include <cmath>
#include <utility>

namespace qm::platform {

namespace {

// The sole key of the object that stands for a date; date() writes it and asDate() looks for it,
// so changing it makes dates already stored unreadable.
constexpr const char *kDateTag = "$date";

} // namespace

DefaultsValue DefaultsValue::boolean(bool value) { return DefaultsValue(json::Json(value)); }

DefaultsValue DefaultsValue::integer(std::int64_t value) {
  return DefaultsValue(json::Json(value));
}

DefaultsValue DefaultsValue::real(double value) { return DefaultsValue(json::Json(value)); }

DefaultsValue DefaultsValue::string(std::string value) {
  return DefaultsValue(json::Json(std::move(value)));
}

// Takes the bare JSON out of each element, so nested arrays and tagged dates keep their form
// inside the list.
DefaultsValue DefaultsValue::array(const std::vector<DefaultsValue> &values) {
  json::Json list = json::Json::array();
  for (const DefaultsValue &value : values) {
    list.push_back(value.json_);
  }
  return DefaultsValue(std::move(list));
}

DefaultsValue DefaultsValue::stringArray(const std::vector<std::string> &values) {
  return DefaultsValue(json::Json(values));
}

DefaultsValue DefaultsValue::date(double secondsSince1970) {
  return DefaultsValue(json::Json{{kDateTag, secondsSince1970}});
}

std::optional<bool> DefaultsValue::asBool() const {
  return json_.is_boolean() ? std::optional(json_.get<bool>()) : std::nullopt;
}

// A number stored as a real is refused even when whole: 3.0 gives nullopt here, while asReal()
// also accepts the integer 3.
std::optional<std::int64_t> DefaultsValue::asInteger() const {
  return json_.is_number_integer() ? json::asInt64(json_) : std::nullopt;
}

std::optional<double> DefaultsValue::asReal() const {
  return json_.is_number() ? json::asDouble(json_) : std::nullopt;
}

std::optional<std::string> DefaultsValue::asString() const {
  return json_.is_string() ? std::optional(json_.get<std::string>()) : std::nullopt;
}

std::optional<std::vector<DefaultsValue>> DefaultsValue::asArray() const {
  if (!json_.is_array()) {
    return std::nullopt;
  }
  std::vector<DefaultsValue> values;
  for (const json::Json &element : json_) {
    values.push_back(DefaultsValue(element));
  }
  return values;
}

// All or nothing: ["a", 1] gives nullopt, not a shortened list. An empty array gives an empty
// vector, which differs from nullopt.
std::optional<std::vector<std::string>> DefaultsValue::asStringArray() const {
  if (!json_.is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> values;
  for (const json::Json &element : json_) {
    if (!element.is_string()) {
      return std::nullopt;
    }
    values.push_back(element.get<std::string>());
  }
  return values;
}

std::optional<double> DefaultsValue::asDate() const {
  // A second member makes it an ordinary object, not a date.
  if (!json_.is_object() || json_.size() != 1 || !json_.contains(kDateTag)) {
    return std::nullopt;
  }
  const json::Json &tagged = json_.at(kDateTag);
  std::optional<double> seconds;
  if (tagged.is_number()) {
    seconds = json::asDouble(tagged);
  } else if (tagged.is_string()) {
    seconds = timefmt::parseISO8601(tagged.get<std::string>());
  }
  // Covers text that did not parse, a tagged value of another type, and NaN or infinity.
  if (!seconds || !std::isfinite(*seconds)) {
    return std::nullopt;
  }
  return seconds;
}

Status UserDefaults::set(const std::string &key, DefaultsValue value) {
  // The callback ignores the current value and returns a copy, so its answer stays the same
  // however often it is called.
  return update(key, [&](const std::optional<DefaultsValue> &) { return value; });
}

Status UserDefaults::remove(const std::string &key) {
  return update(key, [](const std::optional<DefaultsValue> &) { return std::nullopt; });
}

// As in the typed reads below, a missing key and a value of another type both give nullopt;
// callers that must tell them apart need value().
std::optional<bool> UserDefaults::boolValue(const std::string &key) const {
  const auto stored = value(key);
  return stored ? stored->asBool() : std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integerValue(const std::string &key) const {
  const auto stored = value(key);
  return stored ? stored->asInteger() : std::nullopt;
}

std::optional<double> UserDefaults::realValue(const std::string &key) const {
  const auto stored = value(key);
  return stored ? stored->asReal() : std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(const std::string &key) const {
  const auto stored = value(key);
  return stored ? stored->asString() : std::nullopt;
}

std::optional<std::vector<std::string>>
UserDefaults::stringArrayValue(const std::string &key) const {
  const auto stored = value(key);
  return stored ? stored->asStringArray() : std::nullopt;
}

std::optional<double> UserDefaults::dateValue(const std::string &key) const {
  const auto stored = value(key);
  return stored ? stored->asDate() : std::nullopt;
}

} // namespace qm::platform
