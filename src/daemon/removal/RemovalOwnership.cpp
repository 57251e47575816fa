/*
 * Weighs the local pending record against the listed rows and returns a decision, changing nothing
 * itself. Without a record it picks a row to adopt; with one, the order of the checks settles
 * which answer wins. The queue gate is a separate yes-or-no on the same record.
 */
#include "daemon/removal/RemovalOwnership.h"

#include <algorithm>

namespace qm::RemovalOwnership {

FeedDecision afterPendingRead(const std::optional<RemovalPendingState> &local,
                              const std::vector<Listed> &listed,
                              const std::set<std::int64_t> &appliedIds,
                              const std::set<std::int64_t> &excluded, const std::string &current) {
  if (!local) {
    // The smallest id wins; among equal ids the first in feed order.
    const Listed *chosen = nullptr;
    for (const auto &row : listed) {
      if (!excluded.contains(row.id) && (chosen == nullptr || row.id < chosen->id)) {
        chosen = &row;
      }
    }
    if (chosen == nullptr) {
      return Keep::nothing;
    }
    return Adopt{*chosen};
  }
  const std::int64_t id = local->actionId;
  // Exclusion is tested before the listing, so id 40 that is excluded, listed and applied at once
  // gives handedOver, not Bind.
  if (excluded.contains(id)) {
    return Clear::handedOver;
  }
  const auto same = std::ranges::find_if(listed, [id](const Listed &row) { return row.id == id; });
  if (same != listed.end()) {
    return Bind{*same};
  }
  if (appliedIds.contains(id)) {
    return Keep::keepApplied;
  }
  // A record without an owner is not foreign; it falls through to cancelled.
  if (local->owner && *local->owner != current) {
    return Clear::foreign;
  }
  return Clear::cancelled;
}

QueueGate queueGate(const std::optional<RemovalPendingState> &pending,
                    const std::optional<std::string> &awaitingOwner, const std::string &current) {
  if (pending || (awaitingOwner && *awaitingOwner == current)) {
    return QueueGate::alreadyHeld;
  }
  return QueueGate::send;
}

} // namespace qm::RemovalOwnership
