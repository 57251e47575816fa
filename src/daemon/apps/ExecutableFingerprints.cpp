#include "daemon/apps/ExecutableFingerprints.h"

#include <algorithm>

namespace qm::AppKillEnforcer {

std::optional<std::string>
ExecutableFingerprints::fingerprint(const std::string &path, const platform::PlistStamp &stamp,
                                    const platform::BundleInfo &bundles) {
  const StampKey key{stamp.dev, stamp.ino, stamp.size, stamp.mtimeNs, stamp.ctimeNs};
  if (const auto known = hashes_.find(key); known != hashes_.end()) {
    return known->second;
  }
  auto digest = bundles.contentSha256(path, stamp);
  ++hashed_;
  if (digest) {
    if (hashes_.size() >= maxKept) {
      hashes_.clear();
    }
    hashes_.emplace(key, *digest);
  }
  return digest;
}

ExecutableFingerprints::Listing
ExecutableFingerprints::beginScan(const std::set<std::string> &listed, const AppFolders &appFolders,
                                  const platform::BundleInfo &bundles) {
  std::lock_guard guard(lock_);
  const std::uint64_t scan = ++scans_;
  const auto kept = std::find_if(lists_.begin(), lists_.end(), [&](const KeptList &list) {
    return list.listing->listed == listed;
  });
  if (kept != lists_.end() && ++kept->scansSinceLookUp < listRefreshScans) {
    kept->lastUsedScan = scan;
    return kept->listing;
  }
  auto listing = lookUp(listed, appFolders, bundles);
  if (kept != lists_.end()) {
    *kept = KeptList{listing, 0, scan};
  } else {
    if (lists_.size() >= maxLists) {
      lists_.erase(
          std::min_element(lists_.begin(), lists_.end(), [](const KeptList &a, const KeptList &b) {
            return a.lastUsedScan < b.lastUsedScan;
          }));
    }
    lists_.push_back(KeptList{listing, 0, scan});
  }
  if (programs_.size() > maxKept) {
    programs_.clear();
  }
  return listing;
}

ExecutableFingerprints::Listing
ExecutableFingerprints::lookUp(const std::set<std::string> &listed, const AppFolders &appFolders,
                               const platform::BundleInfo &bundles) {
  auto fresh = std::make_shared<Listed>();
  fresh->listed = listed;
  const auto block = [&](const std::string &program, const Blocked &blocked) {
    const auto stamp = bundles.regularFileStamp(program);
    if (!stamp || stamp->size == 0) {
      return;
    }
    fresh->usersPrograms = fresh->usersPrograms || blocked.user.has_value();
    fresh->blockedFiles[{static_cast<std::uint32_t>(stamp->dev), stamp->ino}].push_back(blocked);
    fresh->paths.insert(program);
    if (const auto digest = fingerprint(program, *stamp, bundles)) {
      fresh->blocked[stamp->size][*digest].push_back(blocked);
    }
  };
  for (const auto &entry : listed) {
    for (const auto &program : bundles.programsOfDesktopEntry(entry)) {
      block(program.path, {entry, program.user});
    }
  }
  for (const auto &[folder, id] : appFolders()) {
    if (listed.contains(id)) {
      for (const auto &program : bundles.regularFilesIn(folder + "/Contents/MacOS")) {
        block(program, {id, std::nullopt});
      }
    }
  }
  return fresh;
}

std::optional<std::string>
ExecutableFingerprints::entryFor(const std::vector<Blocked> &blocked,
                                 const std::optional<std::uint32_t> &user) {
  for (const auto &one : blocked) {
    if (!one.user || one.user == user) {
      return one.entry;
    }
  }
  return std::nullopt;
}

std::optional<std::string>
ExecutableFingerprints::listedEntryOfFile(const Listing &listing, std::uint64_t dev,
                                          std::uint64_t ino,
                                          const std::optional<std::uint32_t> &user) {
  if (!listing) {
    return std::nullopt;
  }
  const auto same = listing->blockedFiles.find({static_cast<std::uint32_t>(dev), ino});
  return same == listing->blockedFiles.end() ? std::nullopt : entryFor(same->second, user);
}

std::set<std::string> ExecutableFingerprints::listedFiles() const {
  std::lock_guard guard(lock_);
  std::set<std::string> paths;
  for (const auto &kept : lists_) {
    paths.insert(kept.listing->paths.begin(), kept.listing->paths.end());
  }
  return paths;
}

bool ExecutableFingerprints::hasUsersPrograms(const Listing &listing) {
  return listing && listing->usersPrograms;
}

bool ExecutableFingerprints::hasBlockedPrograms(const Listing &listing) {
  return listing && !listing->blocked.empty();
}

std::optional<std::string>
ExecutableFingerprints::listedEntryOf(const Listing &listing, const std::string &program,
                                      const platform::BundleInfo &bundles,
                                      const std::optional<std::uint32_t> &user) {
  if (!hasBlockedPrograms(listing)) {
    return std::nullopt;
  }
  std::lock_guard guard(lock_);
  Known &known = programs_[program];
  if (known.stampedScan == 0 || scans_ - known.stampedScan >= restampScans) {
    known.stamp = bundles.regularFileStamp(program);
    known.stampedScan = scans_;
  }
  // A copy a person makes to step around a block is theirs; a file root owns
  // was installed by an administrator, and the system's own programs (a
  // shell, sleep) must never count as a blocked app that happens to be built
  // from the same bytes.
  if (!known.stamp || known.stamp->rootOwned) {
    return std::nullopt;
  }
  // Most programs differ in size from every blocked one: no hash is needed.
  const auto sameSize = listing->blocked.find(known.stamp->size);
  if (sameSize == listing->blocked.end()) {
    return std::nullopt;
  }
  const auto digest = fingerprint(program, *known.stamp, bundles);
  if (!digest) {
    return std::nullopt;
  }
  const auto entry = sameSize->second.find(*digest);
  return entry == sameSize->second.end() ? std::nullopt : entryFor(entry->second, user);
}

std::optional<std::string> ExecutableFingerprints::listedEntryOfRunning(
    const Listing &listing, std::int32_t pid, const platform::RunningFile &file,
    const platform::ProcessTable &processes, const std::optional<std::uint32_t> &user) {
  if (!listing) {
    return std::nullopt;
  }
  std::lock_guard guard(lock_);
  return entryOfRunning(*listing, pid, file, processes, user);
}

std::optional<std::string> ExecutableFingerprints::listedEntryRunBy(
    const Listing &listing, std::int32_t pid, const std::optional<platform::RunningFile> &program,
    const std::vector<platform::RunningFile> &mapped, const platform::ProcessTable &processes,
    const std::optional<std::uint32_t> &user) {
  if (!listing) {
    return std::nullopt;
  }
  std::lock_guard guard(lock_);
  if (program) {
    if (auto entry = entryOfRunning(*listing, pid, *program, processes, user)) {
      return entry;
    }
  }
  for (const auto &file : mapped) {
    if (auto entry = entryOfRunning(*listing, pid, file, processes, user)) {
      return entry;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ExecutableFingerprints::entryOfRunning(
    const Listed &listed, std::int32_t pid, const platform::RunningFile &file,
    const platform::ProcessTable &processes, const std::optional<std::uint32_t> &user) {
  // The listed program itself, shown under another path (a mount in the
  // user's own namespace).
  if (const auto same = listed.blockedFiles.find({static_cast<std::uint32_t>(file.dev), file.ino});
      same != listed.blockedFiles.end()) {
    if (auto entry = entryFor(same->second, user)) {
      return entry;
    }
  }
  // Only a user's own files count, as for scripts above; a memfd is its
  // maker's, and so is a file on a mount of their own namespace.
  if (listed.blocked.empty() || !file.isUsers()) {
    return std::nullopt;
  }
  const auto sameSize = listed.blocked.find(file.size);
  if (sameSize == listed.blocked.end()) {
    return std::nullopt;
  }
  const RunningKey key{file.dev, file.ino, file.size, file.mtimeNs};
  auto known = runningHashes_.find(key);
  if (known == runningHashes_.end()) {
    auto digest = processes.runningFileSha256(pid, file);
    ++hashed_;
    if (!digest) {
      return std::nullopt;
    }
    if (runningHashes_.size() >= maxKept) {
      runningHashes_.clear();
    }
    known = runningHashes_.emplace(key, std::move(*digest)).first;
  }
  const auto entry = sameSize->second.find(known->second);
  return entry == sameSize->second.end() ? std::nullopt : entryFor(entry->second, user);
}

int ExecutableFingerprints::hashedFiles() const {
  std::lock_guard guard(lock_);
  return hashed_;
}

} // namespace qm::AppKillEnforcer
