#pragma once

#include "base/json/Json.h"
#include "daemon/autotrack/MeteredSensorReport.h"
#include "daemon/control/DaemonVerb.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// One request line as the control socket reads it, before any peer check.
struct DaemonRequest {
  // The largest request line, newline included.
  static constexpr std::size_t maxBytes = 4096;

  // Answered at once with this reply; no peer check is made. `logLine` is
  // set for an unknown verb.
  struct Refused {
    json::Json reply;
    std::optional<std::string> logLine;
  };
  struct Verb {
    DaemonVerb verb;
    json::Json arguments; // the whole request object
    bool hasFilterHealth = false;
  };
  using Parsed = std::variant<Refused, Verb>;

  // Reads the first line of `bytes`; anything after its newline is left to
  // the caller. A line longer than `maxBytes`, or bytes without a newline,
  // are refused, saying whether the line was too long or ended without its
  // newline.
  static Parsed parse(std::string_view bytes);
};

// The fixed replies of the dispatcher.
namespace DaemonReply {
json::Json error(std::string_view text);
json::Json ok();
inline constexpr const char *invalidRequest = "invalid request";
inline constexpr const char *emptyRequest = "empty request";
inline constexpr const char *requestTooLong = "request too long";
inline constexpr const char *requestWithoutNewline = "request without newline";
inline constexpr const char *tooManyRequests = "too many requests on one connection";
inline constexpr const char *repliesTooLarge = "replies too large for one connection";
inline constexpr const char *requestsTookTooLong = "requests on one connection took too long";
inline constexpr const char *unknownCommand = "unknown command";
inline constexpr const char *unauthorized = "unauthorized";
// What a verb answers while this daemon has no engine side for it.
inline constexpr const char *unavailable = "unavailable";
} // namespace DaemonReply

// Arguments of the verbs; absent and wrong-typed values are treated alike.
struct SetAuthTokenArguments {
  std::string token;
  // Empty when the request gave none as text.
  std::string deviceId;
  bool deviceIdGiven = false;
  static std::optional<SetAuthTokenArguments> read(const json::Json &request);
  // Why the values are no credential ("empty token", "blank device_id"), if
  // they are none; a device id given as text is held to the same rule.
  std::optional<std::string> refusal() const;
};

struct SetDeviceTokenArguments {
  std::string key;
  std::string deviceId;
  static std::optional<SetDeviceTokenArguments> read(const json::Json &request);
  // Why the values are no credential ("empty key", "device_id holds a control
  // character"), if they are none.
  std::optional<std::string> refusal() const;
};

struct MintCapabilityArguments {
  std::string nonce;
  std::string dest;
  static std::optional<MintCapabilityArguments> read(const json::Json &request);
};

// The report a "metered_open_set" request carries.
struct MeteredOpenSetArguments {
  static MeteredSensorReport read(const json::Json &request);
  // A field present with a value not of its type (a list of strings, an
  // integer, a string, true or false), named; nullopt when all are typed.
  static std::optional<std::string> typeProblem(const json::Json &request);
};

struct MeteredSensorGoneArguments {
  std::string instance;
  std::int64_t maxSeq = 0;
  static std::optional<MeteredSensorGoneArguments> read(const json::Json &request);
};

} // namespace qm
