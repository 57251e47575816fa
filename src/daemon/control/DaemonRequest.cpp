/*
 * Turns the bytes of one control request into a verb with its JSON, or into a refusal that carries
 * the error reply. parse() judges the line, the JSON and the verb's name; the argument readers
 * then take the members a verb needs out of that JSON. A reader gives nothing when a required
 * member is missing or of the wrong type, and for the two token requests refusal() afterwards
 * judges the text itself. The sensor report is the exception: it is always read, with defaults for
 * what is unusable, and typeProblem() names the first such member.
 */
#include "daemon/control/DaemonRequest.h"

#include "base/log/LogLine.h"
#include "base/text/CredentialText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm {

namespace {

using json::Json;

// Counted in characters: a name of 100 three-byte characters is cut to 64 of them, 192 bytes.
constexpr std::size_t loggedVerbNameLimit = 64;

// Points into the object, so the result is valid only while that object lives unchanged. Null
// means missing or not a string.
const std::string *stringMember(const Json &object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string *>()
                                                     : nullptr;
}

// A whole number that fits a signed 64-bit integer; 3.5, 1e300 and NaN do not.
std::optional<std::int64_t> integerMember(const Json &object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) {
    return std::nullopt;
  }
  // Whole numbers are not taken through a double, which cannot hold every integer above 2^53. An
  // unsigned value above the signed maximum, such as 9223372036854775808, is refused because the
  // conversion would change it.
  if (found->is_number_integer()) {
    if (found->is_number_unsigned() &&
        found->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return found->get<std::int64_t>();
  }
  const double value = found->get<double>();
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!std::isfinite(value) || value != std::trunc(value) || value < -9223372036854775808.0 ||
      value >= 9223372036854775808.0) {
    return std::nullopt;
  }
  // Reached only for whole values in range, where the cast is defined: 4.0 gives 4.
  return static_cast<std::int64_t>(value);
}

// The string elements of an array, in order; other elements are skipped.
std::vector<std::string> stringsOf(const Json &value) {
  std::vector<std::string> out;
  for (const auto &element : value) {
    if (element.is_string()) {
      out.push_back(element.get<std::string>());
    }
  }
  return out;
}

// A missing member, one that is no array and an empty array all give an empty list; typeProblem()
// tells the wrong type apart.
std::vector<std::string> lenientStrings(const Json &object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_array() ? stringsOf(*found)
                                                    : std::vector<std::string>();
}

// A double-quoted literal with backslash escapes: control characters escaped,
// backslashes doubled and quotes escaped, so it can neither end the line nor
// its own quotes.
std::string quotedForLog(std::string_view name) {
  std::string out = "\"";
  // Quotes are escaped after the backslashes, so the backslash added here is not doubled itself:
  // a"b becomes "a\"b".
  for (const char c : log::escapeOutside(name)) {
    if (c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

} // namespace

// Uses the bytes before the first newline and ignores what follows it. Of the refusals only that
// of an unknown verb brings a line for the log.
DaemonRequest::Parsed DaemonRequest::parse(std::string_view bytes) {
  const auto newline = bytes.find('\n');
  if (newline == std::string_view::npos) {
    // The order matters: no bytes at all are an empty request, a full maxBytes without a newline
    // can no longer become a valid one, and anything shorter just lacks its end.
    const char *fault = bytes.empty()              ? DaemonReply::emptyRequest
                        : bytes.size() >= maxBytes ? DaemonReply::requestTooLong
                                                   : DaemonReply::requestWithoutNewline;
    return Refused{DaemonReply::error(fault), std::nullopt};
  }
  // The newline counts towards the limit, so the last place it may stand is index maxBytes - 1.
  if (newline >= maxBytes) {
    return Refused{DaemonReply::error(DaemonReply::requestTooLong), std::nullopt};
  }
  const auto request = json::parse(bytes.substr(0, newline));
  if (!request || !request->is_object()) {
    return Refused{DaemonReply::error(DaemonReply::invalidRequest), std::nullopt};
  }
  const std::string *name = stringMember(*request, "type");
  // Also taken when type is there but is not a string.
  if (!name) {
    name = stringMember(*request, "command");
  }
  if (!name) {
    return Refused{DaemonReply::error(DaemonReply::invalidRequest), std::nullopt};
  }
  const auto verb = daemonVerbNamed(*name);
  if (!verb) {
    // Cut by characters, not bytes, so the line never ends inside one.
    std::string_view shown = *name;
    std::size_t characters = 0;
    std::size_t end = 0;
    while (end < shown.size() && characters < loggedVerbNameLimit) {
      ++end;
      // Bytes of the form 10xxxxxx continue a UTF-8 character. The two bytes C3 A9 are thus passed
      // in one step and count once.
      while (end < shown.size() && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) {
        ++end;
      }
      ++characters;
    }
    // The reply is a fixed text; the name that was sent goes to the log alone.
    return Refused{DaemonReply::error(DaemonReply::unknownCommand),
                   "Rejected unknown verb " + quotedForLog(shown.substr(0, end))};
  }
  // Read before the move in the next statement, which leaves the request without its members.
  const bool hasFilterHealth = request->contains("filter_health");
  return Verb{*verb, std::move(*request), hasFilterHealth};
}

namespace DaemonReply {

json::Json error(std::string_view text) { return Json{{"error", std::string(text)}}; }

json::Json ok() { return Json{{"ok", true}}; }

} // namespace DaemonReply

// A device_id that is missing or not a string gives empty text, just as an empty one does. The
// flag keeps them apart, so that refusal() judges only one that was given.
std::optional<SetAuthTokenArguments> SetAuthTokenArguments::read(const Json &request) {
  const auto *token = stringMember(request, "token");
  if (!token) {
    return std::nullopt;
  }
  const auto *deviceId = stringMember(request, "device_id");
  return SetAuthTokenArguments{*token, deviceId ? *deviceId : std::string(), deviceId != nullptr};
}

std::optional<SetDeviceTokenArguments> SetDeviceTokenArguments::read(const Json &request) {
  const auto *key = stringMember(request, "key");
  const auto *deviceId = stringMember(request, "device_id");
  if (!key || !deviceId) {
    return std::nullopt;
  }
  return SetDeviceTokenArguments{*key, *deviceId};
}

// Nothing returned means no objection. The token is judged first, so its fault is the one told
// when both are bad.
std::optional<std::string> SetAuthTokenArguments::refusal() const {
  if (auto refused = CredentialText::refusalOf(token, "token")) {
    return refused;
  }
  return deviceIdGiven ? CredentialText::refusalOf(deviceId, "device_id") : std::nullopt;
}

// The device id is judged without a flag, because read() already requires it.
std::optional<std::string> SetDeviceTokenArguments::refusal() const {
  if (auto refused = CredentialText::refusalOf(key, "key")) {
    return refused;
  }
  return CredentialText::refusalOf(deviceId, "device_id");
}

std::optional<MintCapabilityArguments> MintCapabilityArguments::read(const Json &request) {
  const auto *nonce = stringMember(request, "nonce");
  const auto *dest = stringMember(request, "dest");
  if (!nonce || !dest) {
    return std::nullopt;
  }
  return MintCapabilityArguments{*nonce, *dest};
}

// Never fails: a seq that is missing or unusable becomes 0, and a list such as ["a", 5] keeps just
// "a".
MeteredSensorReport MeteredOpenSetArguments::read(const Json &request) {
  MeteredSensorReport report;
  report.parents = lenientStrings(request, "parents");
  report.seq = integerMember(request, "seq").value_or(0);
  if (const auto *instance = stringMember(request, "instance")) {
    report.instance = *instance;
  }
  const auto queryOk = request.find("query_ok");
  // Only a JSON true counts; 1 and "true" give false.
  report.queryOk = queryOk != request.end() && queryOk->is_boolean() && queryOk->get<bool>();
  report.afterHold = lenientStrings(request, "after_hold");
  const auto openHosts = request.find("open_hosts");
  // A missing open_hosts leaves the report's field untouched, while one of the wrong type sets an
  // empty list.
  if (openHosts != request.end()) {
    report.openHosts = openHosts->is_array() ? stringsOf(*openHosts) : std::vector<std::string>();
  }
  return report;
}

// Names what read() passes over in silence, and stops at the first problem found. A missing member
// is none.
std::optional<std::string> MeteredOpenSetArguments::typeProblem(const Json &request) {
  const auto isStringList = [](const Json &value) {
    // An empty array passes, since all_of holds for no elements.
    return value.is_array() && std::all_of(value.begin(), value.end(),
                                           [](const Json &element) { return element.is_string(); });
  };
  for (const char *key : {"parents", "after_hold", "open_hosts"}) {
    const auto found = request.find(key);
    if (found != request.end() && !isStringList(*found)) {
      return std::string(key) + " is not a list of strings";
    }
  }
  // 3.5 or "7" is reported here, where read() would take 0.
  if (request.contains("seq") && !integerMember(request, "seq")) {
    return std::string("seq is not an integer");
  }
  const auto instance = request.find("instance");
  if (instance != request.end() && !instance->is_string()) {
    return std::string("instance is not a string");
  }
  const auto queryOk = request.find("query_ok");
  if (queryOk != request.end() && !queryOk->is_boolean()) {
    return std::string("query_ok is not true or false");
  }
  return std::nullopt;
}

// Here the number is required and has no default, unlike seq in the sensor report. Its key is
// spelled maxSeq, without an underscore.
std::optional<MeteredSensorGoneArguments> MeteredSensorGoneArguments::read(const Json &request) {
  const auto *instance = stringMember(request, "instance");
  const auto maxSeq = integerMember(request, "maxSeq");
  if (!instance || !maxSeq) {
    return std::nullopt;
  }
  return MeteredSensorGoneArguments{*instance, *maxSeq};
}

} // namespace qm
