#pragma once

#include "lock-in/LockInCredential.h"
#include "lock-in/LockInObservation.h"
#include "lock-in/LockInQueue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// Which queued observations one post carries and which are dropped for
// good, shared by both senders.
namespace LockInFlushBatch {

inline constexpr std::size_t maxItems = 50;
// Older items are no use to the streak.
inline constexpr std::uint64_t maxAgeNs = 604'800'000'000'000;

struct Selection {
  // Oldest first, at most maxItems.
  std::vector<LockInObservation> batch;
  // With the reason: "other_boot", "expired" or "other_account".
  std::vector<std::pair<LockInObservation, std::string>> dropped;
};

// Without a boot nothing is sent or dropped. Without a credential only items
// of another boot or too old are dropped. Items of another token with
// nothing to tie them to this account, or of another device, stay queued for
// a credential that may come back.
Selection select(const std::vector<LockInObservation> &items,
                 const std::optional<LockInCredential> &credential,
                 const std::optional<std::string> &bootSessionUUID, std::uint64_t nowNs);

// Logs "dropping queued <kind> <episodeId>: <reason>" for each dropped item
// and removes them from the queue.
void removeDropped(LockInQueue &queue, const Selection &selection,
                   const std::function<void(const std::string &)> &log);

} // namespace LockInFlushBatch
} // namespace qm
