/*
 * Ties each listed file opened to the process that opened it, known by pid and start time
 * together. `add` fills the table, `opener` and `pids` hand out copies, and `forgetEnded` prunes
 * it, each holding the one lock throughout.
 */
#include "daemon/apps/ListedFileOpeners.h"

namespace qm::AppKillEnforcer {

void ListedFileOpeners::add(const std::vector<platform::FileOpened> &opened) {
  std::lock_guard guard(lock_);
  for (const auto &one : opened) {
    Opener *kept = openers_.find(one.pid);
    // Another start time means the pid was reused, so the earlier process's files must go before
    // the new one's are added.
    if (kept != nullptr && kept->startedAt != one.startedAt) {
      openers_.erase(one.pid);
      kept = nullptr;
    }
    if (kept == nullptr) {
      const auto taken = openers_.take(one.uid, one.pid, Opener{one.startedAt, {}});
      // No entry was granted, so this opening is dropped and the rest still go on.
      if (!taken) {
        continue;
      }
      kept = taken->value;
    }
    if (kept->files.size() < maxFilesEach) {
      kept->files.insert(File{one.dev, one.ino, one.toRun});
    }
  }
}

std::optional<ListedFileOpeners::Opener> ListedFileOpeners::opener(std::int32_t pid,
                                                                   std::uint64_t startedAt) const {
  std::lock_guard guard(lock_);
  const Opener *kept = openers_.find(pid);
  if (kept == nullptr || kept->startedAt != startedAt) {
    return std::nullopt;
  }
  return *kept;
}

std::vector<std::int32_t> ListedFileOpeners::pids() const {
  std::lock_guard guard(lock_);
  std::vector<std::int32_t> pids;
  openers_.forEach([&](std::int32_t pid, const Opener &) { pids.push_back(pid); });
  return pids;
}

// `startOf` runs under the lock and must not call back into this object. An empty answer equals no
// start time, so that pid is forgotten too.
void ListedFileOpeners::forgetEnded(
    const std::function<std::optional<std::uint64_t>(std::int32_t)> &startOf) {
  std::lock_guard guard(lock_);
  openers_.eraseIf(
      [&](std::int32_t pid, const Opener &kept) { return startOf(pid) != kept.startedAt; });
}

} // namespace qm::AppKillEnforcer
