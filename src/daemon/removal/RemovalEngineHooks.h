#pragma once

#include "daemon/core/RemovalPath2State.h"
#include "daemon/core/RemovalPendingState.h"
#include "daemon/removal/RemovalHandoverObligation.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// The engine's credential as removal sees it.
struct RemovalCredential {
  std::string token; // never empty
  // The state holds a non-empty device id.
  bool deviceBound = false;
  // The engine's identity generation: moves on every token change or account switch.
  std::int64_t identity = 0;

  bool operator==(const RemovalCredential &) const = default;
};

enum class RemovalFencedWrite { written, ownerChanged, failed };
enum class RemovalDeletionLatch { none, held, committable };
// A commit without a backend row to read it under.
enum class RemovalRowlessKind { accountDeleted, neverEnrolled };

// How removal reads and changes engine state. Every body runs on the engine
// queue, so each read-check-write is atomic with respect to the engine's own
// token changes and session work. The fences, `enterInertTeardown` and
// `teardownSync` wait for the engine queue and so must never be called on it.
class RemovalEngineHooks {
public:
  virtual ~RemovalEngineHooks() = default;

  virtual std::optional<RemovalCredential> removalCredential() = 0;
  virtual std::pair<std::optional<RemovalCredential>, std::optional<std::string>>
  removalCredentialWithAccount() = 0;
  virtual std::optional<RemovalPendingState> removalPending() = 0;
  virtual RemovalFencedWrite setRemovalPending(const std::optional<RemovalPendingState> &record,
                                               const std::string &ifOwner) = 0;
  virtual std::optional<RemovalAwaitingCommit> removalAwaitingCommit() = 0;
  virtual RemovalFencedWrite setRemovalAwaitingCommit(const RemovalAwaitingCommit &record) = 0;
  virtual void clearRemovalAwaitingCommit(std::int64_t id) = 0;
  virtual std::optional<RemovalPath2State> removalPath2() = 0;
  virtual bool setRemovalPath2(const std::optional<RemovalPath2State> &record) = 0;
  virtual RemovalDeletionLatch removalAccountDeletion() = 0;
  virtual void setRemovalAuthInvalid(bool invalid) = 0;
  // Turns the engine inert, in the same engine-queue step, only while the
  // credential is still the one the applied rows were read with.
  virtual bool fenceForRemovalCommit(const RemovalCredential &readWith) = 0;
  virtual bool fenceForRowlessRemovalCommit(RemovalRowlessKind kind,
                                            const std::function<bool()> &neverEnrolled) = 0;
  virtual void enterInertTeardown(bool preserveSessions) = 0;
  // False when the engine queue did not run the teardown within the time-out.
  virtual bool teardownSync(double timeoutSeconds) = 0;
  virtual std::vector<std::string> removalSessionIds() = 0;
  virtual void forgetSessionsSettledByTeardown(const std::set<std::string> &sessionIds) = 0;
  virtual void
  setRemovalHandoverObligations(std::vector<RemovalHandoverObligation> obligations) = 0;
};

} // namespace qm
