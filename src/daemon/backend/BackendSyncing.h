#pragma once

#include "base/json/Json.h"
#include "daemon/backend/AccountDeletionStatus.h"
#include "daemon/backend/AutoTrackAnswers.h"
#include "daemon/backend/BackendError.h"
#include "daemon/backend/BlockingStateData.h"

#include <string>

namespace qm {

// What the engine asks of the backend. Every call blocks its thread for at
// most the client's wait; callers stay off the engine queue.
class BackendSyncing {
public:
  virtual ~BackendSyncing() = default;

  // GET "/tasks/blocking-state/".
  virtual BackendResult<BlockingStateData> syncBlocking(const std::string &authToken) = 0;
  // POST of a JSON object; the body of a 2xx answer.
  virtual BackendResult<std::string> postJSON(const std::string &path, const json::Json &body,
                                              const std::string &token) = 0;
  // GET "/tasks/account-deletion-status/".
  virtual BackendResult<AccountDeletionStatus>
  fetchAccountDeletionStatus(const std::string &authToken) = 0;
  // Auto-track opens and the web heartbeat. An app open refused by the
  // backend fails with `openRefused`; a refused web open is an outcome.
  virtual BackendResult<AutoTrackOpenResult> autoTrackOpen(const std::string &app,
                                                           int durationSeconds,
                                                           const std::string &openRequestId,
                                                           const std::string &deviceToken) = 0;
  virtual BackendResult<AutoTrackWebOpenOutcome>
  autoTrackOpenWeb(const std::string &domain, int durationSeconds,
                   const std::string &deviceToken) = 0;
  virtual BackendResult<WebHeartbeatOutcome>
  autoTrackHeartbeatWeb(const std::string &sessionId, const std::string &deviceToken) = 0;
};

} // namespace qm
