/*
 * Sends the daemon's requests to the backend and turns the answers into typed results or a
 * BackendError. Requests go out through send(), which checks the URL, sets headers and limits and
 * maps transport errors. Above it, getAccepted() and postJSONResponse() turn a status they do not
 * accept into badResponse, while removalRequest() leaves HTTP statuses to its caller. The public
 * operations then decode the body where its content matters. Nothing is cached or retried and no
 * operation leaves state for the next, so they can be called in any order.
 */
#include "daemon/backend/BackendSync.h"

#include "base/text/Utf8.h"
#include "base/time/TimeFormat.h"
#include "base/url/Url.h"

#include <cctype>
#include <cstdlib>
#include <utility>

namespace qm {

namespace {

// A 3xx status that gets this far is a failure: 299 passes, 300 does not.
bool accepted(int status) { return status >= 200 && status <= 299; }

// Curl answers only with HTTP responses; a status it could not read counts
// as an answer that was not an HTTP response.
int statusOf(const platform::HttpResponse &response) {
  return response.status > 0 ? response.status : SyncError::notHTTP;
}

// Judges the parsed form of base URL and path together, so a path that changed how the host is
// read would be judged with it.
bool mayCarryToken(const Url &url) {
  return url.scheme == "https" || (url.scheme == "http" && url.isLoopbackHost());
}

} // namespace

// The names the backend receives. Any value but inApp is sent as app_missing, so a new enumerator
// would go out under that name until it has its own branch.
std::string_view removalOriginName(RemovalOrigin origin) {
  return origin == RemovalOrigin::inApp ? "in_app" : "app_missing";
}

// Takes the default limits, 15 seconds to connect or sit idle and 20 for the whole answer, and
// logs to standard error.
BackendSync::BackendSync(std::string baseURL, std::shared_ptr<platform::HttpClient> http)
    : BackendSync(std::move(baseURL), std::move(http), Limits(), log::stderrSink()) {}

BackendSync::BackendSync(std::string baseURL, std::shared_ptr<platform::HttpClient> http,
                         Limits limits, log::Sink log)
    : baseURL_(std::move(baseURL)), http_(std::move(http)), limits_(limits), log_(std::move(log)) {}

BackendResult<platform::HttpResponse> BackendSync::send(const std::string &method,
                                                        const std::string &path,
                                                        const std::optional<json::Json> &body,
                                                        const std::string &token) {
  // The path is appended as written: no separator, no normalisation.
  const std::string text = baseURL_ + path;
  const auto url = Url::parse(text);
  // Returns before the token is put into a request, so a URL that fails here leaves it unsent.
  if (!url || !mayCarryToken(*url)) {
    return SyncError::invalidURL();
  }
  platform::HttpRequest request;
  request.method = method;
  request.url = text;
  request.headers.emplace_back("Authorization", "Token " + token);
  // GET and DELETE calls pass nullopt and so carry neither a Content-Type nor a body.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::compact(*body);
  }
  // Connect and idle share one setting. With the defaults, an answer that keeps trickling in stays
  // under the idle limit of 15 seconds, and the total of 20 is what ends it.
  request.connectTimeoutSeconds = limits_.requestTimeoutSeconds;
  request.idleTimeoutSeconds = limits_.requestTimeoutSeconds;
  request.totalTimeoutSeconds = limits_.waitSeconds;

  auto result = http_->perform(request);
  if (auto *error = std::get_if<platform::HttpError>(&result)) {
    // Two kinds are translated, so callers see the same invalidURL whether the check above or the
    // transport refused the URL, and timeout() stands for the total limit alone. The other kinds
    // keep their own kind and message.
    switch (error->kind) {
    case platform::HttpError::Kind::totalTimeout:
      return SyncError::timeout();
    case platform::HttpError::Kind::invalidURL:
      return SyncError::invalidURL();
    default:
      return *error;
    }
  }
  // The variant is passed as an rvalue, so the response with its body is moved out and not copied.
  return std::get<platform::HttpResponse>(std::move(result));
}

BackendResult<std::string> BackendSync::getAccepted(const std::string &path,
                                                    const std::string &token,
                                                    const FailureLine &failureLine) {
  auto result = send("GET", path, std::nullopt, token);
  // A transport error returns without a log line; a line is written only for an answer with a
  // status that is not 2xx.
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  auto &response = std::get<platform::HttpResponse>(result);
  const int status = statusOf(response);
  if (!accepted(status)) {
    // An empty std::function tests false. fetchAppliedDevice() passes nullptr and so logs nothing;
    // calling it unchecked would throw std::bad_function_call.
    if (failureLine) {
      log_(failureLine(status, response.body));
    }
    return SyncError::badResponse(status);
  }
  // The move has to be spelled out: body is a member of a response inside the variant, so a plain
  // return would copy it.
  return std::move(response.body);
}

BackendResult<BlockingStateData> BackendSync::syncBlocking(const std::string &authToken) {
  auto body =
      getAccepted(std::string(blockingStatePath), authToken, [](int status, std::string_view text) {
        return "Sync HTTP " + std::to_string(status) + ": " + excerpt(text);
      });
  if (auto *error = std::get_if<BackendError>(&body)) {
    return *error;
  }
  auto decoded = BlockingStateData::decode(std::get<std::string>(body));
  if (auto *failure = std::get_if<DecodeFailure>(&decoded)) {
    // The failure becomes the DecodeFailure alternative of BackendError, which lets a caller tell
    // an unreadable 2xx body from a bad status.
    return BackendError(*failure);
  }
  return std::get<BlockingStateData>(std::move(decoded));
}

BackendResult<AccountDeletionStatus>
BackendSync::fetchAccountDeletionStatus(const std::string &authToken) {
  auto body = getAccepted(std::string(AccountDeletionStatus::path), authToken,
                          [](int status, std::string_view) {
                            // Unlike the blocking-state line, this one gives the status alone and
                            // keeps the server's text out of the log.
                            return "account-deletion status HTTP " + std::to_string(status);
                          });
  if (auto *error = std::get_if<BackendError>(&body)) {
    return *error;
  }
  auto decoded = AccountDeletionStatus::decode(std::get<std::string>(body));
  if (auto *failure = std::get_if<DecodeFailure>(&decoded)) {
    return BackendError(*failure);
  }
  return std::get<AccountDeletionStatus>(std::move(decoded));
}

// postJSON() has already judged the status, so readAppOpen() sees only 2xx bodies. A refusal comes
// in such a body and leaves here as the openRefused error, whereas autoTrackOpenWeb() returns it
// as a value.
BackendResult<AutoTrackOpenResult> BackendSync::autoTrackOpen(const std::string &app,
                                                              int durationSeconds,
                                                              const std::string &openRequestId,
                                                              const std::string &deviceToken) {
  json::Json body{{"app", app}, {"duration_seconds", durationSeconds}, {"platform", "macos"}};
  if (!openRequestId.empty()) {
    body["open_request_id"] = openRequestId;
  }
  auto answer = postJSON(std::string(AutoTrackAnswers::openPath), body, deviceToken);
  if (auto *error = std::get_if<BackendError>(&answer)) {
    return *error;
  }
  return AutoTrackAnswers::readAppOpen(std::get<std::string>(answer));
}

// Posts to the same path as the app open. The body tells the two apart: it has domain in place of
// app, and neither a platform nor a request id.
BackendResult<AutoTrackWebOpenOutcome>
BackendSync::autoTrackOpenWeb(const std::string &domain, int durationSeconds,
                              const std::string &deviceToken) {
  const json::Json body{{"domain", domain}, {"duration_seconds", durationSeconds}};
  auto answer = postJSON(std::string(AutoTrackAnswers::openPath), body, deviceToken);
  if (auto *error = std::get_if<BackendError>(&answer)) {
    return *error;
  }
  return AutoTrackAnswers::readWebOpen(std::get<std::string>(answer));
}

BackendResult<WebHeartbeatOutcome>
BackendSync::autoTrackHeartbeatWeb(const std::string &sessionId, const std::string &deviceToken) {
  const std::string path(AutoTrackAnswers::heartbeatPath);
  // Listing 404 makes the helper return it with its body. Otherwise it would be logged there and
  // turned into badResponse, as a 410 still is.
  auto answer = postJSONResponse(path, json::Json{{"session_id", sessionId}}, deviceToken, {404});
  if (auto *error = std::get_if<BackendError>(&answer)) {
    return *error;
  }
  const auto &[status, body] = std::get<std::pair<int, std::string>>(answer);
  // Only 2xx and 404 reach this test, so anything but 404 is a success. Its body is not looked at:
  // an HTML page sent with 200 still means the session is alive.
  if (status != 404) {
    return WebHeartbeatOutcome::alive();
  }
  // A body without a usable reason gives nullopt. The session counts as ended all the same, and
  // the log says none.
  auto reason = AutoTrackAnswers::closeReason(body);
  // Both values come from outside: escaped so neither can forge a line.
  log_("POST " + path + " HTTP 404: session=" + log::escapeOutside(sessionId) +
       " close_reason=" + (reason ? log::escapeOutside(*reason) : std::string("none")));
  // Moved only after the log line has read it. The caller gets the reason as the backend sent it,
  // since the escaping is for the log alone.
  return WebHeartbeatOutcome::endedWith(std::move(reason));
}

// Returns the status next to the body because a caller that names extra statuses must tell them
// from success.
BackendResult<std::pair<int, std::string>>
BackendSync::postJSONResponse(const std::string &path, const json::Json &body,
                              const std::string &token, const std::set<int> &alsoReturn) {
  auto result = send("POST", path, body, token);
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  auto &response = std::get<platform::HttpResponse>(result);
  const int status = statusOf(response);
  if (!accepted(status) && !alsoReturn.contains(status)) {
    log_("POST " + path + " HTTP " + std::to_string(status) + ": " + excerpt(response.body));
    return SyncError::badResponse(status);
  }
  return std::pair<int, std::string>(status, std::move(response.body));
}

BackendResult<std::string> BackendSync::postJSON(const std::string &path, const json::Json &body,
                                                 const std::string &token) {
  // With no extra statuses the answer is sure to be 2xx, so the status can be dropped and the body
  // returned alone.
  auto result = postJSONResponse(path, body, token, {});
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  return std::get<std::pair<int, std::string>>(std::move(result)).second;
}

// Passes on the status unjudged and writes no log line, because the removal operations differ:
// queueRemoval() takes only 200 and 201, and cancelPendingAction() reads 404 and 409 as outcomes.
BackendResult<LockInTransport::Answer>
BackendSync::removalRequest(const std::string &method, const std::string &path,
                            const std::optional<json::Json> &body, const std::string &token) {
  auto result = send(method, path, body, token);
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  auto &response = std::get<platform::HttpResponse>(result);
  const int status = statusOf(response);
  // Stopped here so that the callers compare real HTTP statuses and never meet the notHTTP marker.
  if (status == SyncError::notHTTP) {
    return SyncError::badResponse(SyncError::notHTTP);
  }
  return Answer{std::move(response.body), status};
}

BackendResult<RemovalQueueResponse> BackendSync::queueRemoval(RemovalOrigin origin,
                                                              const std::string &authToken) {
  const json::Json body{{"action_type", "delete_daemon"},
                        {"payload", {{"origin", removalOriginName(origin)}}}};
  auto result = removalRequest("POST", std::string(pendingActionsPath), body, authToken);
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  const auto &answer = std::get<Answer>(result);
  // Narrower than accepted(): a 202 or 204 is a failure here, because only 200 and 201 have a
  // meaning below.
  if (answer.status != 200 && answer.status != 201) {
    return SyncError::badResponse(answer.status);
  }
  const auto parsed = json::parse(answer.body);
  // Text that is not JSON and JSON that is not a row both end as wrongShape, so this operation
  // never returns a DecodeFailure.
  auto row = parsed ? RemovalAppliedRow::decode(*parsed) : std::nullopt;
  if (!row) {
    return SyncError::badResponse(SyncError::wrongShape);
  }
  // The second member is true only for 201, the HTTP status for a created resource; 200 gives
  // false.
  return RemovalQueueResponse{std::move(*row), answer.status == 201};
}

BackendResult<RemovalCancelOutcome> BackendSync::cancelPendingAction(std::int64_t id,
                                                                     const std::string &authToken) {
  // No separator is added before the id, so pendingActionsPath itself has to end with a slash.
  const std::string path = std::string(pendingActionsPath) + std::to_string(id) + "/";
  auto result = removalRequest("DELETE", path, std::nullopt, authToken);
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  const int status = std::get<Answer>(result).status;
  if (accepted(status)) {
    return RemovalCancelOutcome::cancelled;
  }
  // 404 and 409 are results and not errors, so a caller can tell an action that can no longer be
  // cancelled from a request that failed.
  if (status == 404) {
    return RemovalCancelOutcome::notFound;
  }
  if (status == 409) {
    return RemovalCancelOutcome::notPending;
  }
  return SyncError::badResponse(status);
}

BackendResult<std::vector<RemovalAppliedRow>>
BackendSync::fetchPendingActions(const std::string &authToken) {
  auto result = removalRequest("GET", std::string(pendingActionsPath), std::nullopt, authToken);
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  const auto &answer = std::get<Answer>(result);
  if (!accepted(answer.status)) {
    return SyncError::badResponse(answer.status);
  }
  return RemovalAppliedRow::decodeList(answer.body);
}

BackendResult<std::vector<RemovalAppliedRow>>
BackendSync::fetchAppliedDevice(const std::string &authToken) {
  auto body = getAccepted(std::string(pendingActionsPath) + "applied-device/", authToken, nullptr);
  if (auto *error = std::get_if<BackendError>(&body)) {
    return *error;
  }
  return RemovalAppliedRow::decodeList(std::get<std::string>(body));
}

BackendResult<RemovalAckResult> BackendSync::teardownAck(std::int64_t actionId,
                                                         double commitAtEpoch,
                                                         const std::vector<std::string> &sessionIds,
                                                         const std::string &authToken) {
  const std::string path =
      std::string(pendingActionsPath) + std::to_string(actionId) + "/teardown-ack/";
  auto answer = postJSON(
      path, json::Json{{"commit_at_epoch", commitAtEpoch}, {"session_ids", sessionIds}}, authToken);
  if (auto *error = std::get_if<BackendError>(&answer)) {
    return *error;
  }
  // A body of another shape reads as an empty object: the acknowledgement
  // itself was accepted.
  RemovalAckResult ack;
  const auto parsed = json::parse(std::get<std::string>(answer));
  if (!parsed || !parsed->is_object()) {
    return ack;
  }
  // A missing member or one that is not an array leaves the list empty, and elements that are not
  // strings are skipped: ["a", 3, "b"] gives a and b.
  if (const auto closed = parsed->find("closed_session_ids");
      closed != parsed->end() && closed->is_array()) {
    for (const auto &element : *closed) {
      if (element.is_string()) {
        ack.closedSessionIds.push_back(element.get<std::string>());
      }
    }
  }
  ack.replayed = json::lenientBool(*parsed, "replayed").value_or(false);
  return ack;
}

// The cut comes before the escaping, so no escape sequence is split and the result can be longer
// than 200 characters.
std::string BackendSync::excerpt(std::string_view body) {
  // The whole body is checked, so one invalid byte gives "(no body)" even when it lies beyond the
  // part that would be shown.
  if (!utf8::isValid(body)) {
    return "(no body)";
  }
  // Server text must not be able to end the line and forge another.
  return log::escapeOutside(utf8::prefix(body, 200));
}

// Cuts the fraction out, parses the rest as whole seconds and adds the fraction back.
// 2026-01-01T00:00:00.25Z is split into 2026-01-01T00:00:00Z, which is 1767225600, and 0.25, which
// together give 1767225600.25.
std::optional<double> BackendSync::parseServerDate(std::string_view text) {
  const auto point = text.find('.');
  if (point == std::string_view::npos) {
    return timefmt::parseISO8601WholeSeconds(text);
  }
  std::size_t end = point + 1;
  // Stops at the first character that is not a digit, so a zone such as Z or +02:00 stays in the
  // remaining text. The cast is needed because std::isdigit is undefined for negative char values.
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  const auto digits = text.substr(point + 1, end - point - 1);
  // Rejects a point with no digit after it, as in 00:00:00.Z. Without this, "0." would read as
  // zero and the malformed text would pass.
  if (digits.empty()) {
    return std::nullopt;
  }
  const double fraction = std::strtod(("0." + std::string(digits)).c_str(), nullptr);
  std::string rest(text.substr(0, point));
  rest.append(text.substr(end));
  const auto whole = timefmt::parseISO8601WholeSeconds(rest);
  if (!whole) {
    return std::nullopt;
  }
  // Adding is right before 1970 too: a whole part of -1 with .25 gives -0.75, a quarter of a
  // second later.
  return *whole + fraction;
}

} // namespace qm
