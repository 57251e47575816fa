#pragma once

#include "base/Status.h"
#include "base/json/Json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// One stored setting. Kept as its JSON form so that a value of a kind this
// program does not know (written by a newer version or by hand) survives
// every rewrite and still reads as "some other value". Dates are tagged
// objects {"$date": seconds since 1970}; on reading, the tag may also hold
// ISO 8601 text.
class DefaultsValue {
public:
  static DefaultsValue boolean(bool value);
  static DefaultsValue integer(std::int64_t value);
  static DefaultsValue real(double value);
  static DefaultsValue string(std::string value);
  static DefaultsValue array(const std::vector<DefaultsValue> &values);
  static DefaultsValue stringArray(const std::vector<std::string> &values);
  static DefaultsValue date(double secondsSince1970);
  static DefaultsValue fromJson(json::Json value) { return DefaultsValue(std::move(value)); }

  std::optional<bool> asBool() const;
  // Whole numbers only: 3, never 3.5 or true.
  std::optional<std::int64_t> asInteger() const;
  // Any number.
  std::optional<double> asReal() const;
  std::optional<std::string> asString() const;
  std::optional<std::vector<DefaultsValue>> asArray() const;
  // An array of strings; nullopt when any element is not one.
  std::optional<std::vector<std::string>> asStringArray() const;
  std::optional<double> asDate() const;

  const json::Json &json() const { return json_; }
  bool operator==(const DefaultsValue &other) const { return json_ == other.json_; }

private:
  explicit DefaultsValue(json::Json value) : json_(std::move(value)) {}
  json::Json json_;
};

// The app's user defaults: one store of typed settings under string keys,
// shared with other writers (the user, a diagnosis tool, a second copy of
// the app). Every change is a read-modify-write of the freshest stored
// state, so no writer loses another's change.
class UserDefaults {
public:
  virtual ~UserDefaults() = default;

  // Given the current value (nullopt when absent), answers the value to
  // store (nullopt removes the key).
  using Change =
      std::function<std::optional<DefaultsValue>(const std::optional<DefaultsValue> &current)>;

  virtual std::optional<DefaultsValue> value(const std::string &key) const = 0;
  // Runs `change` on the freshly read value and stores its answer, with no
  // other writer in between; `change` must not use the store itself (it runs
  // under the writers' lock). An error means the store still reads as before.
  virtual Status update(const std::string &key, const Change &change) = 0;

  Status set(const std::string &key, DefaultsValue value);
  Status remove(const std::string &key);

  // Typed reads: nullopt when the key is absent or holds another kind.
  std::optional<bool> boolValue(const std::string &key) const;
  std::optional<std::int64_t> integerValue(const std::string &key) const;
  std::optional<double> realValue(const std::string &key) const;
  std::optional<std::string> stringValue(const std::string &key) const;
  std::optional<std::vector<std::string>> stringArrayValue(const std::string &key) const;
  std::optional<double> dateValue(const std::string &key) const;
};

} // namespace qm::platform
