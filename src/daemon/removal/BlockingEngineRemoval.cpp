// Removal hooks of the engine.
#include "daemon/core/BlockingEngine.h"

#include "daemon/dns/FilterStatePublisher.h"

#include <algorithm>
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

bool BlockingEngine::closeHeldForHandover(const std::string &sessionId, double openedAt,
                                          bool adopted, const std::string &lane) {
  // The acknowledgement of a pending handover settles these sessions at its
  // commit time; a CLOSE of our own would end them at another.
  const auto holds = [&](const RemovalHandoverObligation &obligation) {
    if (adopted) {
      return true;
    }
    const auto &record = obligation.record;
    if (!record.is_object()) {
      return false;
    }
    if (const auto ids = record.find("sessionIds"); ids != record.end() && ids->is_array()) {
      if (std::any_of(ids->begin(), ids->end(), [&](const json::Json &id) {
            return id.is_string() && id.get<std::string>() == sessionId;
          })) {
        return true;
      }
    }
    const auto commitAt = json::lenientDouble(record, "commitAt");
    return openedAt <= commitAt.value_or(0);
  };
  if (std::none_of(removalHandoverObligations.begin(), removalHandoverObligations.end(), holds)) {
    return false;
  }
  if (handoverHeldLogged.insert(sessionId).second) {
    log("removal handover: " + lane + " CLOSE of session=" + log::escapeOutside(sessionId) +
        " held; the handover ack settles it at the commit time");
  }
  return true;
}

} // namespace qm
