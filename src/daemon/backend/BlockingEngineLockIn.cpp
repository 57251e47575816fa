// What the daemon's lock-in reporter reads of the engine.
#include "daemon/core/BlockingEngine.h"

namespace qm {

BlockingEngine::LockInSnapshot BlockingEngine::lockInSnapshot() {
  return queue->syncValue([this] {
    LockInSnapshot snapshot;
    snapshot.enforcing = !removalInert && !accountDeletionLatched();
    // A token handed over after the removal commit lives only in memory and
    // takes precedence over the persisted one.
    const std::optional<std::string> &token =
        removalAuthToken ? removalAuthToken : currentState.authToken;
    const std::optional<std::string> &deviceId = currentState.deviceId;
    if (token && !token->empty() && deviceId && !deviceId->empty()) {
      snapshot.credential = LockInCredential{*token, *deviceId, syncedUserId};
    }
    return snapshot;
  });
}

} // namespace qm
