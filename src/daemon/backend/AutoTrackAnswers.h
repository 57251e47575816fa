#pragma once

#include "base/json/Json.h"
#include "daemon/backend/BackendError.h"
#include "daemon/backend/BlockingStateData.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// A successful auto-track open (BackendSync::AutoTrackOpenResult). A member
// missing from the answer, or of another JSON type, is absent; members only
// a web open carries are always absent for an app open.
struct AutoTrackOpenResult {
  std::string sessionId;
  std::optional<double> autoTrackUntilEpoch;
  std::optional<std::int64_t> stateGen;
  std::optional<bool> ended;
  std::optional<std::vector<BlockingStateData::ActiveSession>> activeSessions;
  std::optional<bool> shouldBlock;
  std::optional<std::vector<std::string>> meteredShouldServe;
  std::optional<std::int64_t> enforcementGen;
  std::optional<std::string> closeReason;

  bool operator==(const AutoTrackOpenResult &) const = default;
};

// The answer to a web open (BackendSync::AutoTrackWebOpenOutcome): a session,
// or a refusal, which is an answer and not an error.
struct AutoTrackWebOpenOutcome {
  struct Refused {
    std::optional<bool> shouldBlock;
    std::optional<std::string> refused;
    bool operator==(const Refused &) const = default;
  };
  std::variant<AutoTrackOpenResult, Refused> value;

  bool operator==(const AutoTrackWebOpenOutcome &) const = default;
  const AutoTrackOpenResult *opened() const { return std::get_if<AutoTrackOpenResult>(&value); }
  const Refused *refusal() const { return std::get_if<Refused>(&value); }
};

// The answer to a web heartbeat (BackendSync::WebHeartbeatOutcome): the
// session lives on, or the backend ended it (with its reason, if it gave one).
struct WebHeartbeatOutcome {
  bool ended = false;
  std::optional<std::string> closeReason;

  bool operator==(const WebHeartbeatOutcome &) const = default;
  static WebHeartbeatOutcome alive() { return {}; }
  static WebHeartbeatOutcome endedWith(std::optional<std::string> reason) {
    return {true, std::move(reason)};
  }
};

// Readers of the auto-track answers; pure.
namespace AutoTrackAnswers {

inline constexpr std::string_view openPath = "/tasks/auto-track/";
inline constexpr std::string_view heartbeatPath = "/tasks/auto-track/heartbeat/";
inline constexpr std::string_view closePath = "/tasks/auto-track/close/";

// An accepted app-open body: the session, or `openRefused` with the refusal;
// not JSON: the parser's error; JSON but not an object: `badResponse` -1.
BackendResult<AutoTrackOpenResult> readAppOpen(std::string_view body);
// An accepted web-open body, read by the same rules plus the web members.
BackendResult<AutoTrackWebOpenOutcome> readWebOpen(std::string_view body);

// "close_reason" of an object body when it is a non-empty string.
std::optional<std::string> closeReason(std::optional<std::string_view> body);

// The close of one session at its re-shield time.
struct CloseRequest {
  std::string path;
  json::Json body;
};
CloseRequest closeRequest(const std::string &sessionId, double reshieldAtEpoch);

} // namespace AutoTrackAnswers

} // namespace qm
