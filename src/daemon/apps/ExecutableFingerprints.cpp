#include "daemon/apps/ExecutableFingerprints.h"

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

void ExecutableFingerprints::beginScan(const std::set<std::string> &listed,
                                       const AppFolders &appFolders,
                                       const platform::BundleInfo &bundles) {
  std::lock_guard guard(lock_);
  const std::uint64_t scan = ++scans_;
  if (listed == listed_ && scan - listedAtScan_ < listRefreshScans) {
    return;
  }
  listed_ = listed;
  listedAtScan_ = scan;
  blocked_.clear();
  blockedFiles_.clear();
  usersPrograms_ = false;
  const auto block = [&](const std::string &program, const Blocked &blocked) {
    const auto stamp = bundles.regularFileStamp(program);
    if (!stamp || stamp->size == 0) {
      return;
    }
    usersPrograms_ = usersPrograms_ || blocked.user.has_value();
    blockedFiles_[{static_cast<std::uint32_t>(stamp->dev), stamp->ino}].push_back(blocked);
    if (const auto digest = fingerprint(program, *stamp, bundles)) {
      blocked_[stamp->size][*digest].push_back(blocked);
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
  if (programs_.size() > maxKept) {
    programs_.clear();
  }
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

bool ExecutableFingerprints::hasUsersPrograms() const {
  std::lock_guard guard(lock_);
  return usersPrograms_;
}

bool ExecutableFingerprints::hasBlockedPrograms() const {
  std::lock_guard guard(lock_);
  return !blocked_.empty();
}

std::optional<std::string>
ExecutableFingerprints::listedEntryOf(const std::string &program,
                                      const platform::BundleInfo &bundles,
                                      const std::optional<std::uint32_t> &user) {
  std::lock_guard guard(lock_);
  if (blocked_.empty()) {
    return std::nullopt;
  }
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
  const auto sameSize = blocked_.find(known.stamp->size);
  if (sameSize == blocked_.end()) {
    return std::nullopt;
  }
  const auto digest = fingerprint(program, *known.stamp, bundles);
  if (!digest) {
    return std::nullopt;
  }
  const auto entry = sameSize->second.find(*digest);
  return entry == sameSize->second.end() ? std::nullopt : entryFor(entry->second, user);
}

std::optional<std::string>
ExecutableFingerprints::listedEntryOfRunning(std::int32_t pid, const platform::RunningFile &file,
                                             const platform::ProcessTable &processes,
                                             const std::optional<std::uint32_t> &user) {
  std::lock_guard guard(lock_);
  return entryOfRunning(pid, file, processes, user);
}

std::optional<std::string> ExecutableFingerprints::listedEntryRunBy(
    std::int32_t pid, const std::optional<platform::RunningFile> &program,
    const std::vector<platform::RunningFile> &mapped, const platform::ProcessTable &processes,
    const std::optional<std::uint32_t> &user) {
  std::lock_guard guard(lock_);
  if (program) {
    if (auto entry = entryOfRunning(pid, *program, processes, user)) {
      return entry;
    }
  }
  for (const auto &file : mapped) {
    if (auto entry = entryOfRunning(pid, file, processes, user)) {
      return entry;
    }
  }
  return std::nullopt;
}

std::optional<std::string>
ExecutableFingerprints::entryOfRunning(std::int32_t pid, const platform::RunningFile &file,
                                       const platform::ProcessTable &processes,
                                       const std::optional<std::uint32_t> &user) {
  // The listed program itself, shown under another path (a mount in the
  // user's own namespace).
  if (const auto same = blockedFiles_.find({static_cast<std::uint32_t>(file.dev), file.ino});
      same != blockedFiles_.end()) {
    if (auto entry = entryFor(same->second, user)) {
      return entry;
    }
  }
  // Only a user's own files count, as for scripts above; a memfd is its
  // maker's, and so is a file on a mount of their own namespace.
  if (blocked_.empty() || !file.isUsers()) {
    return std::nullopt;
  }
  const auto sameSize = blocked_.find(file.size);
  if (sameSize == blocked_.end()) {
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
