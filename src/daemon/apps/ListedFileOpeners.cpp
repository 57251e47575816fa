#include "daemon/apps/ListedFileOpeners.h"

#include <iterator>

namespace qm::AppKillEnforcer {

void ListedFileOpeners::add(const std::vector<platform::FileOpened> &opened) {
  std::lock_guard guard(lock_);
  for (const auto &one : opened) {
    auto kept = openers_.find(one.pid);
    if (kept != openers_.end() && kept->second.opener.startedAt != one.startedAt) {
      forget(kept);
      kept = openers_.end();
    }
    if (kept == openers_.end()) {
      const auto taken = shares_.take(one.uid);
      if (!taken) {
        continue;
      }
      if (taken->reclaimed) {
        if (const auto owner = pidOfSlot_.find(*taken->reclaimed); owner != pidOfSlot_.end()) {
          const std::int32_t pid = owner->second;
          pidOfSlot_.erase(owner);
          openers_.erase(pid);
        }
      }
      kept = openers_.emplace(one.pid, Kept{Opener{one.startedAt, {}}, taken->slot}).first;
      pidOfSlot_.emplace(taken->slot, one.pid);
    }
    auto &files = kept->second.opener.files;
    if (files.size() < maxFilesEach) {
      files.insert(File{one.dev, one.ino, one.toRun});
    }
  }
}

std::optional<ListedFileOpeners::Opener> ListedFileOpeners::opener(std::int32_t pid,
                                                                   std::uint64_t startedAt) const {
  std::lock_guard guard(lock_);
  const auto kept = openers_.find(pid);
  if (kept == openers_.end() || kept->second.opener.startedAt != startedAt) {
    return std::nullopt;
  }
  return kept->second.opener;
}

std::vector<std::int32_t> ListedFileOpeners::pids() const {
  std::lock_guard guard(lock_);
  std::vector<std::int32_t> pids;
  for (const auto &[pid, kept] : openers_) {
    pids.push_back(pid);
  }
  return pids;
}

void ListedFileOpeners::forgetEnded(
    const std::function<std::optional<std::uint64_t>(std::int32_t)> &startOf) {
  std::lock_guard guard(lock_);
  for (auto kept = openers_.begin(); kept != openers_.end();) {
    const auto next = std::next(kept);
    if (startOf(kept->first) != kept->second.opener.startedAt) {
      forget(kept);
    }
    kept = next;
  }
}

void ListedFileOpeners::forget(std::map<std::int32_t, Kept>::iterator kept) {
  shares_.release(kept->second.slot);
  pidOfSlot_.erase(kept->second.slot);
  openers_.erase(kept);
}

} // namespace qm::AppKillEnforcer
