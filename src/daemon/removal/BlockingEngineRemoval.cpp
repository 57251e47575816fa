// Removal hooks of the engine.
#include "daemon/core/BlockingEngine.h"

#include "daemon/dns/FilterStatePublisher.h"

#include <filesystem>

namespace qm {

void BlockingEngine::bootInertForCommittedRemoval() {
  log("start: committed removal on disk → booting INERT (no projection, no sync, no apply, no "
      "SSE)");
  // The empty terminal state must stay: the publisher is retired first so no
  // heartbeat stamps a lease over it.
  const std::string directory = std::filesystem::path(statePath()).parent_path();
  if (!environment().publisher->publishEmptyTerminal(directory)) {
    log("ENFORCEMENT-HEALTH: FAILED to write the EMPTY terminal filter_state in " + directory);
  }
}

std::optional<RemovalPendingState>
BlockingEngine::dropRemovalOwnershipForCredentialChangeOnQueue() {
  // A pending removal belongs to the credential it was queued under; the new
  // one must not inherit it.
  std::optional<RemovalPendingState> dropped = std::move(currentState.removalPending);
  currentState.removalPending.reset();
  removalAwaiting.reset();
  if (dropped) {
    log("setAuthToken: the credential changed; the pending removal " +
        std::to_string(dropped->actionId) +
        " is dropped locally and waits for its own credential on the server");
  }
  return dropped;
}

void BlockingEngine::setRemovalHandoverObligations(
    std::vector<RemovalHandoverObligation> obligations) {
  removalHandoverObligations = std::move(obligations);
}

} // namespace qm
