/*
 * Records each app OPEN and answers it from a script, while the other backend calls pass unchanged
 * to the wrapped backend. A test fills `queuedOpens` for one-time answers and `standingOpen` for
 * the answer that repeats, runs the engine, then inspects `opens`. buildWithAppSessions connects
 * the two by giving the engine a factory that hands out this one shared backend, so the test's own
 * pointer sees the engine's calls.
 */
#pragma once

// A backend for the engine's app-session tests: app OPENs are scripted here,
// everything else goes to the harness's scripted backend.

#include "daemon/core/BlockingEngineTestHarness.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::testing {

class AppSessionBackend final : public BackendSyncing {
public:
  // `rest` must not be null, because the forwarding methods dereference it without a check.
  explicit AppSessionBackend(std::shared_ptr<ScriptedBackend> rest) : rest_(std::move(rest)) {}

  struct Open {
    std::string app;
    int durationSeconds = 0;
    std::string openRequestId;
    std::string token;
  };

  BackendResult<BlockingStateData> syncBlocking(const std::string &authToken) override {
    return rest_->syncBlocking(authToken);
  }
  BackendResult<std::string> postJSON(const std::string &path, const json::Json &body,
                                      const std::string &token) override {
    return rest_->postJSON(path, body, token);
  }
  BackendResult<AccountDeletionStatus>
  fetchAccountDeletionStatus(const std::string &authToken) override {
    return rest_->fetchAccountDeletionStatus(authToken);
  }
  BackendResult<AutoTrackOpenResult> autoTrackOpen(const std::string &app, int durationSeconds,
                                                   const std::string &openRequestId,
                                                   const std::string &deviceToken) override {
    // Recorded before an answer is chosen, so `opens` also holds the requests that are answered
    // with an error.
    opens.push_back({app, durationSeconds, openRequestId, deviceToken});
    // Queued answers go first, in order, one per call. With one queued, the first OPEN gets it and
    // the second gets `standingOpen`, which is copied and never used up.
    if (!queuedOpens.empty()) {
      auto next = std::move(queuedOpens.front());
      queuedOpens.pop_front();
      return next;
    }
    return standingOpen;
  }
  BackendResult<AutoTrackWebOpenOutcome> autoTrackOpenWeb(const std::string &domain,
                                                          int durationSeconds,
                                                          const std::string &token) override {
    return rest_->autoTrackOpenWeb(domain, durationSeconds, token);
  }
  BackendResult<WebHeartbeatOutcome> autoTrackHeartbeatWeb(const std::string &sessionId,
                                                           const std::string &token) override {
    return rest_->autoTrackHeartbeatWeb(sessionId, token);
  }

  // A session answer.
  static AutoTrackOpenResult session(std::string id, std::optional<double> until,
                                     std::optional<std::int64_t> stateGen = std::nullopt) {
    AutoTrackOpenResult result;
    result.sessionId = std::move(id);
    result.autoTrackUntilEpoch = until;
    result.stateGen = stateGen;
    return result;
  }

  std::vector<Open> opens;
  std::deque<BackendResult<AutoTrackOpenResult>> queuedOpens;
  // Fails with status 500 until a test sets it, so an unscripted OPEN never yields a session.
  BackendResult<AutoTrackOpenResult> standingOpen = BackendError{SyncError::badResponse(500)};

private:
  std::shared_ptr<ScriptedBackend> rest_;
};

// Builds the harness's engine with app OPENs answered by `backend`.
inline std::shared_ptr<BlockingEngine>
buildWithAppSessions(EngineHarness &h, std::shared_ptr<AppSessionBackend> backend) {
  auto engine = h.build();
  // Set after build(), so only clients made from here on use `backend`. The lambda's copy of the
  // pointer keeps the backend alive as long as the factory.
  engine->backendSyncFactory = [backend](const std::optional<std::string> &) {
    return BlockingEngine::BackendClient{backend, "http://127.0.0.1:9/"};
  };
  return engine;
}

} // namespace qm::testing
