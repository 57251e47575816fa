#pragma once

#include "daemon/backend/RemovalBackend.h"
#include "daemon/removal/RemovalAppStatus.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qm {

// What the app asks of the removal coordinator over the control socket.
struct RemovalQueueRequest {
  RemovalOrigin origin = RemovalOrigin::inApp;
  std::string account;
  bool operator==(const RemovalQueueRequest &) const = default;
};
struct RemovalCancelRequest {
  // The fingerprint of the engine's credential when the verb arrived.
  std::optional<std::string> owner;
  std::int64_t actionId = 0;
  std::string account;
  bool operator==(const RemovalCancelRequest &) const = default;
};
using RemovalAppRequest = std::variant<RemovalQueueRequest, RemovalCancelRequest>;

// The coordinator as the control server sees it.
class RemovalAppControl {
public:
  virtual ~RemovalAppControl() = default;
  // Stores the request (replacing one not yet taken up), marks it
  // outstanding in the published status and returns at once.
  virtual void enqueue(RemovalAppRequest request) = 0;
  virtual RemovalAppStatus published() const = 0;
};

} // namespace qm
