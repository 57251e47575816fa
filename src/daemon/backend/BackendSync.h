#pragma once

#include "base/json/Json.h"
#include "base/log/LogLine.h"
#include "daemon/backend/BackendError.h"
#include "daemon/backend/BackendSyncing.h"
#include "daemon/backend/BlockingStateData.h"
#include "daemon/backend/LockInTransport.h"
#include "daemon/backend/RemovalBackend.h"
#include "daemon/backend/SyncError.h"
#include "platform/HttpClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm {

// The daemon's client of the backend's JSON API. Holds only the base URL
// and the shared HTTP client; makers build one per use and drop it. Every
// operation blocks its calling thread until the answer or the wait limit.
class BackendSync final : public BackendSyncing, public LockInTransport, public RemovalBackend {
public:
  using BlockingStateData = qm::BlockingStateData;
  using SyncError = qm::SyncError;
  using AccountDeletionStatus = qm::AccountDeletionStatus;
  using AutoTrackOpenResult = qm::AutoTrackOpenResult;
  using AutoTrackWebOpenOutcome = qm::AutoTrackWebOpenOutcome;
  using WebHeartbeatOutcome = qm::WebHeartbeatOutcome;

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
  BackendResult<AccountDeletionStatus>
  fetchAccountDeletionStatus(const std::string &authToken) override;

  // --- Auto-track sessions -----------------------------------------------------

  // An empty `openRequestId` is left out of the body.
  BackendResult<AutoTrackOpenResult> autoTrackOpen(const std::string &app, int durationSeconds,
                                                   const std::string &openRequestId,
                                                   const std::string &deviceToken) override;
  BackendResult<AutoTrackWebOpenOutcome> autoTrackOpenWeb(const std::string &domain,
                                                          int durationSeconds,
                                                          const std::string &deviceToken) override;
  // 404 means the backend ended the session.
  BackendResult<WebHeartbeatOutcome> autoTrackHeartbeatWeb(const std::string &sessionId,
                                                           const std::string &deviceToken) override;
  // The close request; the caller sends it with postJSON().
  static AutoTrackAnswers::CloseRequest autoTrackCloseRequest(const std::string &sessionId,
                                                              double reshieldAtEpoch) {
    return AutoTrackAnswers::closeRequest(sessionId, reshieldAtEpoch);
  }
  static std::optional<std::string> closeReason(std::optional<std::string_view> body) {
    return AutoTrackAnswers::closeReason(body);
  }

  // --- Removal ------------------------------------------------------------------

  BackendResult<RemovalQueueResponse> queueRemoval(RemovalOrigin origin,
                                                   const std::string &authToken) override;
  BackendResult<RemovalCancelOutcome> cancelPendingAction(std::int64_t id,
                                                          const std::string &authToken) override;
  BackendResult<std::vector<RemovalAppliedRow>>
  fetchPendingActions(const std::string &authToken) override;
  BackendResult<std::vector<RemovalAppliedRow>>
  fetchAppliedDevice(const std::string &authToken) override;
  BackendResult<RemovalAckResult> teardownAck(std::int64_t actionId, double commitAtEpoch,
                                              const std::vector<std::string> &sessionIds,
                                              const std::string &authToken) override;
  static std::optional<RemovalAppliedRow> decodeRemovalRow(const json::Json &object) {
    return RemovalAppliedRow::decode(object);
  }
  static BackendResult<std::vector<RemovalAppliedRow>> decodeAppliedDevice(std::string_view bytes) {
    return RemovalAppliedRow::decodeList(bytes);
  }

  // An ISO-8601 internet date-time, with or without a fraction of a second
  // (all digits kept); seconds since 1970, or nullopt.
  static std::optional<double> parseServerDate(std::string_view text);

private:
  BackendResult<Answer> removalRequest(const std::string &method, const std::string &path,
                                       const std::optional<json::Json> &body,
                                       const std::string &token) override;

  // The body of a 2xx GET answer; any other answer writes `failureLine` of
  // its status and body (when given) and fails with `badResponse`.
  using FailureLine = std::function<std::string(int status, std::string_view body)>;
  BackendResult<std::string> getAccepted(const std::string &path, const std::string &token,
                                         const FailureLine &failureLine);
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
