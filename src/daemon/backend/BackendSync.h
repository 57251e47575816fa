#pragma once

#include "base/json/Json.h"
#include "base/log/LogLine.h"
#include "daemon/backend/BackendError.h"
#include "daemon/backend/BackendSyncing.h"
#include "daemon/backend/BlockingStateData.h"
#include "daemon/backend/LockInTransport.h"
#include "daemon/backend/SyncError.h"
#include "platform/HttpClient.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm {

// The daemon's client of the backend's JSON API. Holds only the base URL
// and the shared HTTP client; makers build one per use and drop it. Every
// operation blocks its calling thread until the answer or the wait limit.
class BackendSync final : public BackendSyncing, public LockInTransport {
public:
  using BlockingStateData = qm::BlockingStateData;
  using SyncError = qm::SyncError;

  // The request's connect and idle limit, and the wait for the whole answer
  // (after which the transfer is cancelled and `timeout` returned).
  struct Limits {
    double requestTimeoutSeconds = 15;
    double waitSeconds = 20;
  };

  static constexpr std::string_view blockingStatePath = "/tasks/blocking-state/";

  // The token travels in every request, so the base URL must be https; plain
  // http is allowed only to a loopback host (tests, local development).
  // Another base URL makes every request fail with `invalidURL`.
  BackendSync(std::string baseURL, std::shared_ptr<platform::HttpClient> http);
  BackendSync(std::string baseURL, std::shared_ptr<platform::HttpClient> http, Limits limits,
              log::Sink log);

  const std::string &baseURL() const { return baseURL_; }

  BackendResult<BlockingStateData> syncBlocking(const std::string &authToken) override;
  BackendResult<std::string> postJSON(const std::string &path, const json::Json &body,
                                      const std::string &token) override;

  // An ISO-8601 internet date-time, with or without a fraction of a second
  // (all digits kept); seconds since 1970, or nullopt.
  static std::optional<double> parseServerDate(std::string_view text);

private:
  BackendResult<Answer> removalRequest(const std::string &method, const std::string &path,
                                       const std::optional<json::Json> &body,
                                       const std::string &token) override;

  // (status, body) of an answer whose status is 2xx or one of `alsoReturn`.
  BackendResult<std::pair<int, std::string>> postJSONResponse(const std::string &path,
                                                              const json::Json &body,
                                                              const std::string &token,
                                                              const std::set<int> &alsoReturn);
  // One request: URL check, headers, limits. An HTTP answer of any status is
  // a response here; the transports classify it.
  BackendResult<platform::HttpResponse> send(const std::string &method, const std::string &path,
                                             const std::optional<json::Json> &body,
                                             const std::string &token);

  // The answer body for a failure line: its first 200 characters, escaped.
  static std::string excerpt(std::string_view body);

  std::string baseURL_;
  std::shared_ptr<platform::HttpClient> http_;
  Limits limits_;
  log::Sink log_;
};

} // namespace qm
