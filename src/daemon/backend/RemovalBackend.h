#pragma once

#include "daemon/backend/BackendError.h"
#include "daemon/backend/RemovalAppliedRow.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Why removal of the blocking service is asked for.
enum class RemovalOrigin { inApp, appMissing };
// "in_app" or "app_missing", as the backend receives it.
std::string_view removalOriginName(RemovalOrigin origin);

struct RemovalQueueResponse {
  RemovalAppliedRow row;
  // The backend created the row now rather than returning an existing one.
  bool created = false;
  bool operator==(const RemovalQueueResponse &) const = default;
};

enum class RemovalCancelOutcome { cancelled, notFound, notPending };

struct RemovalAckResult {
  // The sessions the backend closed for this acknowledgement.
  std::vector<std::string> closedSessionIds;
  // The backend had already received this acknowledgement.
  bool replayed = false;
  bool operator==(const RemovalAckResult &) const = default;
};

// The pending-action requests of the removal coordinator. Every call blocks
// its thread for at most the client's wait; nothing is retried here.
class RemovalBackend {
public:
  static constexpr std::string_view pendingActionsPath = "/tasks/block-lists/pending-actions/";

  virtual ~RemovalBackend() = default;

  virtual BackendResult<RemovalQueueResponse> queueRemoval(RemovalOrigin origin,
                                                           const std::string &authToken) = 0;
  virtual BackendResult<RemovalCancelOutcome> cancelPendingAction(std::int64_t id,
                                                                  const std::string &authToken) = 0;
  virtual BackendResult<std::vector<RemovalAppliedRow>>
  fetchPendingActions(const std::string &authToken) = 0;
  virtual BackendResult<std::vector<RemovalAppliedRow>>
  fetchAppliedDevice(const std::string &authToken) = 0;
  virtual BackendResult<RemovalAckResult> teardownAck(std::int64_t actionId, double commitAtEpoch,
                                                      const std::vector<std::string> &sessionIds,
                                                      const std::string &authToken) = 0;
};

} // namespace qm
