/*
 * Sorts queued observations into those to post, those to drop and those left waiting. select only
 * decides; removeDropped then takes the dropped ones out of the queue by key. Boot and age are
 * checked before account and device, and the first check that applies gives the reason.
 */
#include "lock-in/LockInFlushBatch.h"

#include "lock-in/LockInAccount.h"

#include <unordered_set>

namespace qm::LockInFlushBatch {

Selection select(const std::vector<LockInObservation> &items,
                 const std::optional<LockInCredential> &credential,
                 const std::optional<std::string> &bootSessionUUID, std::uint64_t nowNs) {
  Selection selection;
  if (!bootSessionUUID) {
    return selection;
  }
  const std::optional<std::string> fingerprint =
      credential ? std::optional(LockInAccount::fingerprint(credential->token)) : std::nullopt;
  for (const LockInObservation &item : items) {
    if (item.bootSessionUUID != *bootSessionUUID) {
      selection.dropped.emplace_back(item, "other_boot");
      continue;
    }
    // The first comparison guards the unsigned subtraction: an item stamped after nowNs would
    // otherwise wrap to a huge age and expire.
    if (nowNs > item.atNs && nowNs - item.atNs > maxAgeNs) {
      selection.dropped.emplace_back(item, "expired");
      continue;
    }
    if (!credential) {
      continue;
    }
    // Two user ids outrank the fingerprint: equal ids let an item of another token through,
    // different ids drop it even when the token matches.
    const bool bothUserIds = item.account.userId && credential->userId;
    if (bothUserIds && *item.account.userId != *credential->userId) {
      selection.dropped.emplace_back(item, "other_account");
    } else if (item.account.tokenFingerprint != *fingerprint && !bothUserIds) {
      continue;
    } else if (item.deviceId != credential->deviceId) {
      continue;
    } else if (selection.batch.size() < maxItems) {
      selection.batch.push_back(item);
    }
  }
  return selection;
}

void removeDropped(LockInQueue &queue, const Selection &selection,
                   const std::function<void(const std::string &)> &log) {
  std::unordered_set<LockInObservation::Key> keys;
  for (const auto &[item, reason] : selection.dropped) {
    if (log) {
      log("dropping queued " + std::string(rawValue(item.kind)) + " " + item.episodeId + ": " +
          reason);
    }
    keys.insert(item.key());
  }
  queue.remove(keys);
}

} // namespace qm::LockInFlushBatch
