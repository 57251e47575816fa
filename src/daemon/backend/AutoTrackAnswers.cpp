/*
 * Reads the backend's answers to auto-track opens and builds the close request. Both open readers
 * first turn the body into an object, then look for a string session_id: with it the open
 * succeeded, without it the answer counts as refused. A refused app open comes back as an error, a
 * refused web open as an ordinary outcome.
 */
#include "daemon/backend/AutoTrackAnswers.h"

#include "daemon/backend/JsonTruncation.h"

namespace qm::AutoTrackAnswers {

namespace {

using json::Json;

// All or nothing: ["a", 3] gives nullopt rather than ["a"], so a list that could not be read stays
// distinct from an empty one.
std::optional<std::vector<std::string>> stringArray(const Json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> items;
  for (const auto &element : *found) {
    if (!element.is_string()) {
      return std::nullopt;
    }
    items.push_back(element.get<std::string>());
  }
  return items;
}

// Every element must decode, or the whole list is absent.
std::optional<std::vector<BlockingStateData::ActiveSession>> activeSessions(const Json &object) {
  const auto found = object.find("active_sessions");
  if (found == object.end() || !found->is_array()) {
    return std::nullopt;
  }
  std::vector<BlockingStateData::ActiveSession> sessions;
  // A bad element is reported by an exception, and the sessions read before it are dropped with
  // the vector.
  try {
    for (const auto &element : *found) {
      sessions.push_back(BlockingStateData::ActiveSession::fromJson(element));
    }
  } catch (const json::DecodeError &) {
    return std::nullopt;
  }
  return sessions;
}

// Call only after hasSession(), since at() and get() throw when session_id is missing or not a
// string. body must be the text that object was parsed from, because closeReason() parses it
// again.
AutoTrackOpenResult readResult(const Json &object, bool web, std::string_view body) {
  AutoTrackOpenResult result;
  result.sessionId = object.at("session_id").get<std::string>();
  result.autoTrackUntilEpoch = json::lenientDouble(object, "auto_track_until_epoch");
  result.stateGen = truncatedInt64(object, "state_gen");
  result.ended = json::lenientBool(object, "ended");
  result.enforcementGen = truncatedInt64(object, "enforcement_gen");
  // For an app open these four fields stay unset even if the answer carries them.
  if (web) {
    result.activeSessions = activeSessions(object);
    result.shouldBlock = json::lenientBool(object, "should_block");
    result.meteredShouldServe = stringArray(object, "metered_should_serve");
    result.closeReason = closeReason(body);
  }
  return result;
}

// The body as an object, or the error the open fails with.
std::variant<Json, BackendError> openObject(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return BackendError{DecodeFailure{"auto-track open answer is not JSON"}};
  }
  // Valid JSON of another kind, such as [] or 3, is a bad response rather than a decode failure.
  if (!parsed->is_object()) {
    return BackendError{SyncError::badResponse(SyncError::notHTTP)};
  }
  // Moved out of the local optional, which avoids copying the whole JSON tree.
  return std::move(*parsed);
}

// A null or numeric session_id counts as no session, which sends the answer down the refusal path.
bool hasSession(const Json &object) {
  const auto found = object.find("session_id");
  return found != object.end() && found->is_string();
}

} // namespace

BackendResult<AutoTrackOpenResult> readAppOpen(std::string_view body) {
  auto read = openObject(body);
  if (auto *error = std::get_if<BackendError>(&read)) {
    return *error;
  }
  const Json &object = std::get<Json>(read);
  if (hasSession(object)) {
    return readResult(object, false, body);
  }
  AutoTrackOpenRefusal refusal;
  refusal.refused = json::lenientString(object, "refused");
  // A refusal that does not mention the daily cap counts as not capped.
  refusal.dailyCapReached = json::lenientBool(object, "daily_cap_reached").value_or(false);
  return BackendError{SyncError::openRefused(std::move(refusal))};
}

BackendResult<AutoTrackWebOpenOutcome> readWebOpen(std::string_view body) {
  auto read = openObject(body);
  if (auto *error = std::get_if<BackendError>(&read)) {
    return *error;
  }
  const Json &object = std::get<Json>(read);
  if (hasSession(object)) {
    return AutoTrackWebOpenOutcome{readResult(object, true, body)};
  }
  // should_block is passed on as an optional: an answer without it stays distinct from false,
  // unlike the cap flag of an app refusal.
  return AutoTrackWebOpenOutcome{AutoTrackWebOpenOutcome::Refused{
      json::lenientBool(object, "should_block"), json::lenientString(object, "refused")}};
}

// A missing body, text that is not a JSON object and a missing or empty reason all give nullopt,
// so a returned reason is not empty.
std::optional<std::string> closeReason(std::optional<std::string_view> body) {
  if (!body) {
    return std::nullopt;
  }
  const auto parsed = json::parse(*body);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  auto reason = json::lenientString(*parsed, "close_reason");
  if (!reason || reason->empty()) {
    return std::nullopt;
  }
  return reason;
}

// The time goes out unchanged, so the caller must have settled it beforehand; the reason is the
// same for every request built here.
CloseRequest closeRequest(const std::string &sessionId, double reshieldAtEpoch) {
  return {std::string(closePath), Json{{"session_id", sessionId},
                                       {"reshield_at_epoch", reshieldAtEpoch},
                                       {"reason", "device_confirmed"}}};
}

} // namespace qm::AutoTrackAnswers
