#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::json {

using Json = nlohmann::json;

// Raised by the strict readers; its message names the key and the fault.
// Decoders catch it at their boundary and turn it into a typed result.
class DecodeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Arrays and objects nested deeper than this are refused by parse(): copying
// or writing a value recurses once per level, so outside text must not
// choose the depth.
inline constexpr std::size_t maxParseDepth = 256;

// Parses text; nullopt when it is not JSON (a NUL byte anywhere included) or
// nests deeper than maxParseDepth.
std::optional<Json> parse(std::string_view text);

// Writers. Invalid UTF-8 in strings is replaced, never thrown over; non-finite
// numbers are written as null.
std::string compact(const Json &value);
std::string pretty(const Json &value);

// True for a JSON number that holds a whole value (3 or 3.0), false for 3.5.
bool isIntegral(const Json &value);

// Strict readers over an object: a missing key or a wrong type throws
// DecodeError. optional*: absent or null gives nullopt; a wrong type throws.
const Json &requireObject(const Json &value, std::string_view what);
const Json &requireMember(const Json &object, std::string_view key);
const Json &requireArray(const Json &object, std::string_view key);
std::string requireString(const Json &object, std::string_view key);
bool requireBool(const Json &object, std::string_view key);
std::int64_t requireInt64(const Json &object, std::string_view key);
std::uint64_t requireUInt64(const Json &object, std::string_view key);
double requireDouble(const Json &object, std::string_view key);

// An array of strings; `what` names it in the error.
std::vector<std::string> stringList(const Json &value, std::string_view what);
std::vector<std::string> requireStringList(const Json &object, std::string_view key);

const Json *optionalMember(const Json &object, std::string_view key); // absent or null: nullptr
std::optional<std::vector<std::string>> optionalStringList(const Json &object,
                                                           std::string_view key);
std::optional<std::string> optionalString(const Json &object, std::string_view key);
std::optional<bool> optionalBool(const Json &object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const Json &object, std::string_view key);
std::optional<std::uint64_t> optionalUInt64(const Json &object, std::string_view key);
std::optional<double> optionalDouble(const Json &object, std::string_view key);

// Lenient readers: absent, null, a wrong type or a non-object give nullopt.
std::optional<std::string> lenientString(const Json &object, std::string_view key);
std::optional<bool> lenientBool(const Json &object, std::string_view key);
std::optional<std::int64_t> lenientInt64(const Json &object, std::string_view key);
std::optional<std::uint64_t> lenientUInt64(const Json &object, std::string_view key);
std::optional<double> lenientDouble(const Json &object, std::string_view key);

// Converters of one value (not a member); same rules as the readers above.
std::optional<std::int64_t> asInt64(const Json &value);
std::optional<std::uint64_t> asUInt64(const Json &value);
std::optional<double> asDouble(const Json &value);

} // namespace qm::json
