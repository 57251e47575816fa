#include "daemon/backend/BackendSync.h"

#include "base/time/TimeFormat.h"
#include "base/url/Url.h"
#include "base/text/Utf8.h"

#include <cctype>
#include <cstdlib>
#include <utility>

namespace qm {

namespace {

bool accepted(int status) { return status >= 200 && status <= 299; }

// Curl answers only with HTTP responses; a status it could not read counts
// as an answer that was not an HTTP response.
int statusOf(const platform::HttpResponse &response) {
  return response.status > 0 ? response.status : SyncError::notHTTP;
}

bool mayCarryToken(const Url &url) {
  return url.scheme == "https" || (url.scheme == "http" && url.isLoopbackHost());
}

} // namespace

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
  if (!url || !mayCarryToken(*url)) {
    return SyncError::invalidURL();
  }
  platform::HttpRequest request;
  request.method = method;
  request.url = text;
  request.headers.emplace_back("Authorization", "Token " + token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::compact(*body);
  }
  request.connectTimeoutSeconds = limits_.requestTimeoutSeconds;
  request.idleTimeoutSeconds = limits_.requestTimeoutSeconds;
  request.totalTimeoutSeconds = limits_.waitSeconds;

  auto result = http_->perform(request);
  if (auto *error = std::get_if<platform::HttpError>(&result)) {
    switch (error->kind) {
    case platform::HttpError::Kind::totalTimeout:
      return SyncError::timeout();
    case platform::HttpError::Kind::invalidURL:
      return SyncError::invalidURL();
    default:
      return *error;
    }
  }
  return std::get<platform::HttpResponse>(std::move(result));
}

BackendResult<BlockingStateData> BackendSync::syncBlocking(const std::string &authToken) {
  auto result = send("GET", std::string(blockingStatePath), std::nullopt, authToken);
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  const auto &response = std::get<platform::HttpResponse>(result);
  const int status = statusOf(response);
  if (!accepted(status)) {
    log_("Sync HTTP " + std::to_string(status) + ": " + excerpt(response.body));
    return SyncError::badResponse(status);
  }
  auto decoded = BlockingStateData::decode(response.body);
  if (auto *failure = std::get_if<DecodeFailure>(&decoded)) {
    return BackendError(*failure);
  }
  return std::get<BlockingStateData>(std::move(decoded));
}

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
  auto result = postJSONResponse(path, body, token, {});
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  return std::get<std::pair<int, std::string>>(std::move(result)).second;
}

BackendResult<LockInTransport::Answer>
BackendSync::removalRequest(const std::string &method, const std::string &path,
                            const std::optional<json::Json> &body, const std::string &token) {
  auto result = send(method, path, body, token);
  if (auto *error = std::get_if<BackendError>(&result)) {
    return *error;
  }
  auto &response = std::get<platform::HttpResponse>(result);
  const int status = statusOf(response);
  if (status == SyncError::notHTTP) {
    return SyncError::badResponse(SyncError::notHTTP);
  }
  return Answer{std::move(response.body), status};
}

std::string BackendSync::excerpt(std::string_view body) {
  if (!utf8::isValid(body)) {
    return "(no body)";
  }
  // Server text must not be able to end the line and forge another.
  return log::escapeOutside(utf8::prefix(body, 200));
}

std::optional<double> BackendSync::parseServerDate(std::string_view text) {
  const auto point = text.find('.');
  if (point == std::string_view::npos) {
    return timefmt::parseISO8601WholeSeconds(text);
  }
  std::size_t end = point + 1;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  const auto digits = text.substr(point + 1, end - point - 1);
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
  return *whole + fraction;
}

} // namespace qm
