/*
 * Parses JSON text and reads typed values out of it in three degrees of strictness. The require
 * readers throw DecodeError on a missing member or a wrong type; the optional ones give none for a
 * missing or null member but still throw on a wrong type; the lenient ones give none in all these
 * cases. The public readers are thin fronts over shared templates, which use the same number
 * conversions, so a number that one degree accepts is accepted by the others too.
 */
#include "base/json/Json.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace qm::json {

namespace {

// 2^63 and 2^64 are exact doubles; every double below them converts without
// overflow.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// The key goes in unescaped: the result is meant for error messages, not for JSON output.
std::string quoted(std::string_view key) {
  std::string text = "\"";
  text.append(key);
  text += '"';
  return text;
}

[[noreturn]] void fail(std::string_view key, std::string_view fault) {
  throw DecodeError(quoted(key) + ": " + std::string(fault));
}

// The pointer leads into `object`, so it must not be used once that object is changed or
// destroyed.
const Json *findMember(const Json &object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Run before a lookup, so that an array or a number in the object's place is reported as such and
// not as a missing member.
void checkObject(const Json &object, std::string_view key) {
  if (!object.is_object()) {
    throw DecodeError("not an object where " + quoted(key) + " was expected");
  }
}

// There is no general body: a type without a specialization below does not build.
template <typename T> T convertOrFail(const Json &member, std::string_view key);

template <> std::string convertOrFail<std::string>(const Json &member, std::string_view key) {
  if (!member.is_string()) {
    fail(key, "expected a string");
  }
  return member.get<std::string>();
}

template <> bool convertOrFail<bool>(const Json &member, std::string_view key) {
  if (!member.is_boolean()) {
    fail(key, "expected a boolean");
  }
  return member.get<bool>();
}

template <> std::int64_t convertOrFail<std::int64_t>(const Json &member, std::string_view key) {
  auto value = asInt64(member);
  if (!value) {
    fail(key, "expected a whole number in the signed 64-bit range");
  }
  return *value;
}

template <> std::uint64_t convertOrFail<std::uint64_t>(const Json &member, std::string_view key) {
  auto value = asUInt64(member);
  if (!value) {
    fail(key, "expected a whole number in the unsigned 64-bit range");
  }
  return *value;
}

template <> double convertOrFail<double>(const Json &member, std::string_view key) {
  auto value = asDouble(member);
  if (!value) {
    fail(key, "expected a number");
  }
  return *value;
}

// A null member is present here, so it fails as a wrong type: {"n":null} read as a double reports
// "expected a number", not "missing".
template <typename T> T requireValue(const Json &object, std::string_view key) {
  return convertOrFail<T>(requireMember(object, key), key);
}

template <typename T> std::optional<T> optionalValue(const Json &object, std::string_view key) {
  const Json *member = optionalMember(object, key);
  if (member == nullptr) {
    return std::nullopt;
  }
  return convertOrFail<T>(*member, key);
}

// Never throws DecodeError: a value that is no object, a missing member, null and a wrong type all
// come out as none, and the caller cannot tell them apart.
template <typename T> std::optional<T> lenientValue(const Json &object, std::string_view key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const Json *member = findMember(object, key);
  if (member == nullptr) {
    return std::nullopt;
  }
  // The branches return different types, not all of which convert to optional<T>, so just the one
  // chosen for T may be compiled.
  if constexpr (std::is_same_v<T, std::string>) {
    return member->is_string() ? std::optional<T>(member->get<std::string>()) : std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    return member->is_boolean() ? std::optional<T>(member->get<bool>()) : std::nullopt;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return asInt64(*member);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return asUInt64(*member);
  } else {
    return asDouble(*member);
  }
}

// Brackets outside strings, counted before the parser builds anything.
bool nestsTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is skipped whatever it is, so in "a\"[" the inner quote
      // does not end the string and the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Exactly maxParseDepth open brackets still pass; one more refuses the text at once.
      if (++depth > maxParseDepth) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not take the unsigned depth below zero, where it would wrap
      // to a huge value. Mismatched brackets are left for the parser to refuse.
      --depth;
    }
  }
  return false;
}

} // namespace

std::optional<Json> parse(std::string_view text) {
  // The library takes a NUL byte for the end of its input and ignores what
  // follows it; no JSON text holds one, so text that does is no JSON.
  if (text.find('\0') != std::string_view::npos || nestsTooDeep(text)) {
    return std::nullopt;
  }
  // With exceptions off, malformed text comes back as a discarded value, which is turned into none
  // below.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

// All or nothing: one entry that is not a string throws, and the entries already gathered are
// dropped. An empty array gives an empty list. `what` serves only the error text.
std::vector<std::string> stringList(const Json &value, std::string_view what) {
  if (!value.is_array()) {
    throw DecodeError("\"" + std::string(what) + "\": expected an array");
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto &entry : value) {
    if (!entry.is_string()) {
      throw DecodeError("\"" + std::string(what) + "\": expected an array of strings");
    }
    out.push_back(entry.get<std::string>());
  }
  return out;
}

std::vector<std::string> requireStringList(const Json &object, std::string_view key) {
  return stringList(requireMember(object, key), key);
}

// None stands for a missing or null member, while an empty array gives an empty list, so callers
// can tell the two apart.
std::optional<std::vector<std::string>> optionalStringList(const Json &object,
                                                           std::string_view key) {
  const Json *member = optionalMember(object, key);
  if (member == nullptr) {
    return std::nullopt;
  }
  return stringList(*member, key);
}

std::string compact(const Json &value) {
  // An indent of -1 keeps the output on one line. The replace handler puts U+FFFD where a string
  // holds invalid UTF-8; the default handler would throw instead.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json &value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Judges by value, not by spelling: 3 and 3.0 are integral, 3.5 is not.
bool isIntegral(const Json &value) {
  if (value.is_number_integer()) {
    return true;
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    // Infinity equals its own truncation, so it has to be ruled out by isfinite.
    return std::isfinite(number) && std::trunc(number) == number;
  }
  return false;
}

std::optional<std::int64_t> asInt64(const Json &value) {
  // Tested first because is_number_integer is true for unsigned values as well:
  // 9223372036854775808 would reach the signed read below and come out negative instead of as
  // none.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (isIntegral(value)) {
    double number = value.get<double>();
    // The lower bound is included because -2^63 fits, the upper one left out because 2^63 is one
    // past the maximum. Converting a double outside this range would be undefined behaviour. 1e3
    // gives 1000.
    if (number >= -kTwoPow63 && number < kTwoPow63) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> asUInt64(const Json &value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {
    // Reached by values stored as signed, which may still be non-negative, such as one built from
    // an int.
    auto number = value.get<std::int64_t>();
    if (number < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(number);
  }
  if (isIntegral(value)) {
    double number = value.get<double>();
    // Negative zero passes this test and gives 0; 2^64 itself is refused.
    if (number >= 0 && number < kTwoPow64) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

// Integers are taken too, but above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> asDouble(const Json &value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  return value.get<double>();
}

// Hands back the reference it was given, so the check can stand inside a larger expression. `what`
// appears in the message without quotes, unlike a key.
const Json &requireObject(const Json &value, std::string_view what) {
  if (!value.is_object()) {
    throw DecodeError(std::string(what) + ": expected an object");
  }
  return value;
}

// The reference leads into `object` and lasts no longer than it. A null member counts as present
// and is returned.
const Json &requireMember(const Json &object, std::string_view key) {
  checkObject(object, key);
  const Json *member = findMember(object, key);
  if (member == nullptr) {
    fail(key, "missing");
  }
  return *member;
}

const Json &requireArray(const Json &object, std::string_view key) {
  const Json &member = requireMember(object, key);
  if (!member.is_array()) {
    fail(key, "expected an array");
  }
  return member;
}

std::string requireString(const Json &object, std::string_view key) {
  return requireValue<std::string>(object, key);
}
bool requireBool(const Json &object, std::string_view key) {
  return requireValue<bool>(object, key);
}
std::int64_t requireInt64(const Json &object, std::string_view key) {
  return requireValue<std::int64_t>(object, key);
}
std::uint64_t requireUInt64(const Json &object, std::string_view key) {
  return requireValue<std::uint64_t>(object, key);
}
double requireDouble(const Json &object, std::string_view key) {
  return requireValue<double>(object, key);
}

// Only the member is optional: an `object` that is no JSON object still throws. Null is folded
// into missing, so a returned pointer never leads to a null value.
const Json *optionalMember(const Json &object, std::string_view key) {
  checkObject(object, key);
  const Json *member = findMember(object, key);
  if (member == nullptr || member->is_null()) {
    return nullptr;
  }
  return member;
}

// A member of the wrong type is an error here, not an absence: {"a":1} throws for "a", while
// {"a":null} and {} give none.
std::optional<std::string> optionalString(const Json &object, std::string_view key) {
  return optionalValue<std::string>(object, key);
}
std::optional<bool> optionalBool(const Json &object, std::string_view key) {
  return optionalValue<bool>(object, key);
}
std::optional<std::int64_t> optionalInt64(const Json &object, std::string_view key) {
  return optionalValue<std::int64_t>(object, key);
}
std::optional<std::uint64_t> optionalUInt64(const Json &object, std::string_view key) {
  return optionalValue<std::uint64_t>(object, key);
}
std::optional<double> optionalDouble(const Json &object, std::string_view key) {
  return optionalValue<double>(object, key);
}

// For {"a":1} this gives none for "a", where optionalString would throw.
std::optional<std::string> lenientString(const Json &object, std::string_view key) {
  return lenientValue<std::string>(object, key);
}
std::optional<bool> lenientBool(const Json &object, std::string_view key) {
  return lenientValue<bool>(object, key);
}
std::optional<std::int64_t> lenientInt64(const Json &object, std::string_view key) {
  return lenientValue<std::int64_t>(object, key);
}
std::optional<std::uint64_t> lenientUInt64(const Json &object, std::string_view key) {
  return lenientValue<std::uint64_t>(object, key);
}
std::optional<double> lenientDouble(const Json &object, std::string_view key) {
  return lenientValue<double>(object, key);
}

} // namespace qm::json
