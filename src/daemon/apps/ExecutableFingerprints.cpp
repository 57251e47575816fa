#include "daemon/apps/ExecutableFingerprints.h"

#include "daemon/apps/LoadedIdentity.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qm::AppKillEnforcer {

ExecutableFingerprints::Shape
ExecutableFingerprints::fingerprint(const std::string &path, const platform::PlistStamp &stamp,
                                    const platform::BundleInfo &bundles) {
  const StampKey key{stamp.dev, stamp.ino, stamp.size, stamp.mtimeNs, stamp.ctimeNs};
  if (const auto known = hashes_.find(key); known != hashes_.end()) {
    return known->second;
  }
  auto read = bundles.contentShape(path, stamp, loadedShapeOf);
  ++hashed_;
  if (!read) {
    return nullptr;
  }
  auto digest = std::make_shared<const platform::ContentShape>(std::move(*read));
  if (hashes_.size() >= maxKept) {
    hashes_.clear();
  }
  hashes_.emplace(key, digest);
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
    if (auto shape = fingerprint(program, *stamp, bundles)) {
      auto &sameDigest = fresh->blocked[stamp->size][shape->sha256];
      if (!shape->ownHeaders) {
        fresh->scriptSizes.insert(stamp->size);
      }
      if (sameDigest.empty()) {
        if (shape->pages() == 0) {
          fresh->digestOnlySizes.insert(stamp->size);
        } else {
          const std::int64_t largest = std::ranges::max(shape->loadedBytes);
          fresh->smallestLoad =
              fresh->loaded.empty() ? largest : std::min(fresh->smallestLoad, largest);
          fresh->payloads = fresh->payloads || !shape->payloadPageHashes.empty();
          platform::Layout layout;
          for (std::size_t one = 0; one < shape->loadedBytes.size(); ++one) {
            layout.push_back({shape->loadedAt.at(one), shape->loadedBytes[one]});
          }
          fresh->layouts.insert(std::move(layout));
          fresh->loaded[shape->loadedBytes].push_back({std::move(shape), stamp->size});
        }
      }
      sameDigest.push_back(blocked);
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
  const auto entryOf = [&](std::int64_t size,
                           const std::string &sha256) -> std::optional<std::string> {
    const auto sameSize = listing->blocked.find(size);
    if (sameSize == listing->blocked.end()) {
      return std::nullopt;
    }
    const auto entry = sameSize->second.find(sha256);
    return entry == sameSize->second.end() ? std::nullopt : entryFor(entry->second, user);
  };
  // Most programs differ in size from every blocked one: no hash is needed.
  if (listing->blocked.contains(known.stamp->size)) {
    if (const auto shape = fingerprint(program, *known.stamp, bundles)) {
      if (auto entry = entryOf(known.stamp->size, shape->sha256)) {
        return entry;
      }
    }
  }
  // A file that holds a listed script's whole content followed by anything
  // (a line appended, bytes `truncate` adds) is that script: its interpreter
  // runs every line of it before what follows. Any other edit makes another
  // program. Its first bytes are read once for each change of the file, as
  // far as the longest listed script shorter than it.
  std::vector<std::int64_t> shorter;
  for (const std::int64_t size : listing->scriptSizes) {
    if (size >= known.stamp->size) {
      break;
    }
    shorter.push_back(size);
  }
  if (shorter.empty()) {
    return std::nullopt;
  }
  if (known.prefixesStamp != known.stamp) {
    known.prefixes.clear();
    known.prefixesStamp = known.stamp;
  }
  std::vector<std::int64_t> unread;
  std::ranges::copy_if(shorter, std::back_inserter(unread),
                       [&](std::int64_t size) { return !known.prefixes.contains(size); });
  if (!unread.empty()) {
    known.prefixes.merge(bundles.prefixSha256s(program, *known.stamp, unread));
  }
  for (const std::int64_t size : shorter) {
    if (const auto digest = known.prefixes.find(size); digest != known.prefixes.end()) {
      if (auto entry = entryOf(size, digest->second)) {
        return entry;
      }
    }
  }
  return std::nullopt;
}

ExecutableFingerprints::Judged
ExecutableFingerprints::judgeRunBy(const Listing &listing,
                                   const std::optional<platform::RunningFile> &program,
                                   const std::vector<platform::RunningFile> &mapped,
                                   const std::optional<std::uint32_t> &user, bool freshRun) {
  Judged judged;
  if (!listing) {
    return judged;
  }
  std::lock_guard guard(lock_);
  const auto judge = [&](const platform::RunningFile &file) {
    std::string entry;
    switch (judgeFile(*listing, file, user, freshRun, entry)) {
    case FileVerdict::listed:
      judged.entry = std::move(entry);
      return true;
    case FileVerdict::unread:
      judged.unread.push_back(file);
      return false;
    case FileVerdict::notListed:
      return false;
    }
    return false;
  };
  if (program && judge(*program)) {
    judged.unread.clear();
    return judged;
  }
  judged.programUnread = !judged.unread.empty();
  for (const auto &file : mapped) {
    if (judge(file)) {
      judged.unread.clear();
      return judged;
    }
  }
  return judged;
}

ExecutableFingerprints::FileVerdict
ExecutableFingerprints::judgeFile(const Listed &listed, const platform::RunningFile &file,
                                  const std::optional<std::uint32_t> &user, bool freshRun,
                                  std::string &entry) {
  // The listed program itself, shown under another path (a mount in the
  // user's own namespace).
  if (const auto same = listed.blockedFiles.find({static_cast<std::uint32_t>(file.dev), file.ino});
      same != listed.blockedFiles.end()) {
    if (auto found = entryFor(same->second, user)) {
      entry = std::move(*found);
      return FileVerdict::listed;
    }
  }
  // Only a user's own files count, as for scripts above; a memfd is its
  // maker's, and so is a file on a mount of their own namespace.
  if (listed.blocked.empty() || !file.isUsers()) {
    return FileVerdict::notListed;
  }
  // What a file loads is judged wherever it may hold a listed program's
  // segments, whatever its size; a program known by its digest alone only in
  // a file of its very size.
  if (!listed.digestOnlySizes.contains(file.size) &&
      (listed.loaded.empty() || file.size < listed.smallestLoad)) {
    return FileVerdict::notListed;
  }
  const auto known = seen_.find(keyOf(file));
  if (known == seen_.end() || !known->second.holdsFor(file)) {
    return FileVerdict::unread;
  }
  known->second.lastScan = scans_;
  const auto entryOf = [&](std::int64_t size, const std::string &sha256) {
    const auto sameSize = listed.blocked.find(size);
    if (sameSize == listed.blocked.end()) {
      return FileVerdict::notListed;
    }
    const auto digest = sameSize->second.find(sha256);
    if (digest == sameSize->second.end()) {
      return FileVerdict::notListed;
    }
    if (auto found = entryFor(digest->second, user)) {
      entry = std::move(*found);
      return FileVerdict::listed;
    }
    return FileVerdict::notListed;
  };
  if (known->second.sha256 && entryOf(file.size, *known->second.sha256) == FileVerdict::listed) {
    return FileVerdict::listed;
  }
  if (known->second.sample) {
    if (const auto *program = takenAs(listed, *known->second.sample)) {
      if (entryOf(program->size, program->shape->sha256) == FileVerdict::listed) {
        return FileVerdict::listed;
      }
    }
  }
  if (!known->second.sampled ||
      (!known->second.sha256 && needsDigest(listed, file, known->second.sample)) ||
      (known->second.sample && (lacksTail(listed, *known->second.sample) ||
                                lacksLayouts(listed, *known->second.sample, file.size)))) {
    return FileVerdict::unread;
  }
  // Not the program, by what it held when sampled. A shared writable mapping
  // can put other bytes back without moving its change time: the file is
  // sampled afresh when a process runs it anew, and in slow turns while it
  // runs.
  if (resample(known->second, freshRun)) {
    return FileVerdict::unread;
  }
  return FileVerdict::notListed;
}

bool ExecutableFingerprints::resample(const Seen &seen, bool freshRun) const {
  if (seen.readScan == scans_) {
    return false;
  }
  return freshRun || scans_ - seen.readScan >= resampleScans;
}

const ExecutableFingerprints::Seen *
ExecutableFingerprints::currentlySeen(const platform::RunningFile &file) const {
  const auto known = seen_.find(keyOf(file));
  return known != seen_.end() && known->second.holdsFor(file) ? &known->second : nullptr;
}

const ExecutableFingerprints::LoadedProgram *
ExecutableFingerprints::takenAs(const Listed &listed, const platform::FileSample &sample) {
  // By what its own headers load; then, where those are none a loader takes,
  // as each program lays its bytes out: a sample taken at a program's layout
  // compares with that program alone.
  const auto taken = [&](const platform::FileSample &one,
                         bool atLayout) -> const LoadedProgram * {
    const auto sameLoad = listed.loaded.find(one.loadedBytes);
    if (sameLoad == listed.loaded.end()) {
      return nullptr;
    }
    for (const auto &program : sameLoad->second) {
      if ((!atLayout || program.shape->loadedAt == one.loadedAt) &&
          takenAsProgram(*program.shape, one)) {
        return &program;
      }
    }
    return nullptr;
  };
  if (const auto *program = taken(sample, false)) {
    return program;
  }
  for (const auto &laid : sample.asListed) {
    if (const auto *program = taken(laid, true)) {
      return program;
    }
  }
  return nullptr;
}

std::vector<platform::Layout> ExecutableFingerprints::layoutsHeldBy(const Listed &listed,
                                                                    std::int64_t size) {
  std::vector<platform::Layout> held;
  for (const auto &layout : listed.layouts) {
    if (platform::layoutEnd(layout) <= size) {
      held.push_back(layout);
    }
  }
  return held;
}

std::vector<platform::Layout> ExecutableFingerprints::layoutsToSample(std::int64_t size) const {
  std::set<platform::Layout> all;
  for (const auto &kept : lists_) {
    for (auto &layout : layoutsHeldBy(*kept.listing, size)) {
      all.insert(std::move(layout));
    }
  }
  return {all.begin(), all.end()};
}

bool ExecutableFingerprints::lacksLayouts(const Listed &listed, const platform::FileSample &sample,
                                          std::int64_t size) {
  if (sample.ownHeaders) {
    return false;
  }
  return std::ranges::any_of(layoutsHeldBy(listed, size), [&](const platform::Layout &layout) {
    return std::ranges::none_of(sample.asListed, [&](const platform::FileSample &laid) {
      if (laid.loadedAt.size() != layout.size()) {
        return false;
      }
      for (std::size_t one = 0; one < layout.size(); ++one) {
        if (laid.loadedAt[one] != layout[one].offset ||
            laid.loadedBytes[one] != layout[one].bytes) {
          return false;
        }
      }
      return true;
    });
  });
}

bool ExecutableFingerprints::needsDigest(const Listed &listed, const platform::RunningFile &file,
                                         const std::optional<platform::FileSample> &sample) {
  // Without a sample only a digest tells, and only of a program of the
  // file's very size; with one, a program known page by page is decided by
  // it, and only one known by its digest alone needs the file read whole.
  if (!sample) {
    return listed.blocked.contains(file.size);
  }
  return listed.digestOnlySizes.contains(file.size) && !takenAs(listed, *sample);
}

bool ExecutableFingerprints::lacksTail(const Listed &listed, const platform::FileSample &sample) {
  // Sampled for a list whose programs carry no payload.
  return listed.payloads && sample.tailDrawn.empty() &&
         sample.tailBytes > PageSample::minSampledTailBytes;
}

bool ExecutableFingerprints::samplesDecide(const Listed &listed,
                                           const platform::RunningFile &file) {
  return !listed.digestOnlySizes.contains(file.size);
}

void ExecutableFingerprints::readWaiting(const Listing &listing,
                                         const std::vector<Waiting> &waiting,
                                         const platform::ProcessTable &processes) {
  if (!listing || waiting.empty()) {
    return;
  }
  // Which of its files each process is given this scan, in turns. A sample
  // costs ten pages and its headers whatever the file's size (eight tail pages
  // more where a listed program carries a payload), and decides wherever the
  // listed programs of that size are known page by page. Where one is known by
  // its digest alone, a file already sampled costs its size, and a full read is
  // set aside for it at once (while it fits): so a copy met for the first time
  // is judged in the same scan, however much another process waits to have
  // read. Among an account's processes, one whose own program was never read
  // goes first, then one with another file never read: a fresh copy run is
  // judged before the files its account's other processes merely map, and
  // before old files touched since are read again, however many. Within a
  // process too, the files never read go first: files read again in slow turns
  // never hold back one among thousands it maps.
  std::vector<std::vector<platform::RunningFile>> given(waiting.size());
  std::vector<std::vector<std::size_t>> order(waiting.size());
  std::vector<std::size_t> nextFile(waiting.size(), 0);
  std::vector<std::int64_t> setAside(waiting.size(), 0);
  // What each process's files whose own headers no loader takes cost to
  // sample as each listed layout too: set aside where known before, else
  // taken from what is left once their headers are read.
  std::vector<std::int64_t> layoutsAside(waiting.size(), 0);
  std::int64_t left = contentBytesPerScan;
  const std::int64_t oneSample = sampleCost + (listing->payloads ? tailSampleCost : 0);
  {
    std::lock_guard guard(lock_);
    std::vector<TurnShares::Party> parties;
    for (const auto &one : waiting) {
      const auto neverRead = [&](const platform::RunningFile &file) {
        return !seen_.contains(keyOf(file));
      };
      const std::uint8_t rank = one.programUnread && neverRead(one.unread.front()) ? 0
                                : std::ranges::any_of(one.unread, neverRead)       ? 1
                                                                                   : 2;
      parties.push_back({one.account, one.pid, rank});
      auto &files = order[parties.size() - 1];
      for (std::size_t file = 0; file < one.unread.size(); ++file) {
        files.push_back(file);
      }
      std::stable_partition(files.begin(), files.end(),
                            [&](std::size_t file) { return neverRead(one.unread[file]); });
    }
    turns_.begin(std::move(parties));
    for (std::size_t at = 0; at < waiting.size(); ++at) {
      if (waiting[at].unread.empty()) {
        turns_.done(at);
      }
    }
    bool anyGiven = false;
    while (const auto turn = turns_.next()) {
      const auto &file = waiting[*turn].unread[order[*turn][nextFile[*turn]]];
      const Seen *known = currentlySeen(file);
      const bool sampled = known && known->sampled;
      // A file sampled before is read whole only where its sample cannot
      // decide; sampled afresh, it costs one more sample.
      const bool bySample = samplesDecide(*listing, file);
      const bool laidOut = known && known->sample && !known->sample->ownHeaders;
      const std::int64_t laidCost =
          laidOut ? oneSample * std::ssize(layoutsToSample(file.size)) : 0;
      const std::int64_t cost =
          (sampled && !bySample ? std::max(file.size, oneSample) : oneSample) + laidCost;
      const bool wholeLikely = !sampled && !bySample;
      const std::int64_t aside = wholeLikely && cost + file.size <= left ? file.size : 0;
      // Past the bound only the scan's first turn goes ahead, so that a
      // program larger than the bound is still read in the end.
      if (cost + aside > left && anyGiven) {
        break;
      }
      anyGiven = true;
      left -= cost + aside;
      setAside[*turn] += aside;
      layoutsAside[*turn] += laidCost;
      given[*turn].push_back(file);
      if (++nextFile[*turn] == waiting[*turn].unread.size()) {
        turns_.done(*turn);
      }
    }
  }
  // Read outside the lock, each process's files in one go. A file whose
  // sample cannot tell it apart is read whole at once, from what was set
  // aside or is left of the bound.
  for (std::size_t at = 0; at < waiting.size(); ++at) {
    if (given[at].empty()) {
      continue;
    }
    const auto read = processes.readRunningFiles(
        waiting[at].pid, given[at],
        sampling(listing->payloads,
          [&](const platform::RunningFile &file) {
            std::lock_guard guard(lock_);
            auto held = layoutsToSample(file.size);
            const std::int64_t need = oneSample * std::ssize(held);
            if (layoutsAside[at] >= need) {
              layoutsAside[at] -= need;
              return held;
            }
            if (need > left) {
              // Read in a later turn, its cost known then.
              return std::vector<platform::Layout>{};
            }
            left -= need;
            return held;
          }),
        [&](const platform::RunningFile &file, const std::optional<platform::FileSample> &sample) {
          std::lock_guard guard(lock_);
          const Seen *known = currentlySeen(file);
          const bool sampledBefore = known && known->sampled;
          if (!needsDigest(*listing, file, sample)) {
            return false;
          }
          if (sampledBefore) {
            return true;
          }
          if (setAside[at] >= file.size) {
            setAside[at] -= file.size;
            return true;
          }
          if (file.size > left) {
            return false;
          }
          left -= file.size;
          return true;
        });
    left += std::exchange(setAside[at], 0) + std::exchange(layoutsAside[at], 0);
    std::lock_guard guard(lock_);
    for (std::size_t one = 0; one < read.size() && one < given[at].size(); ++one) {
      const auto &file = given[at][one];
      const auto &content = read[one];
      if (content.sample) {
        ++sampled_;
      }
      if (content.sha256) {
        ++hashed_;
      }
      // Nothing read: the file is read again in a later turn.
      if (!content.sample && !content.sha256) {
        continue;
      }
      const std::int64_t readCtime = content.ctimeNs.value_or(file.ctimeNs);
      auto known = seen_.find(keyOf(file));
      if (known == seen_.end()) {
        makeRoomInSeen();
        known = seen_.emplace(keyOf(file), Seen{}).first;
      } else if (known->second.readCtimeNs != readCtime) {
        // Read again since its change time moved: what it held before
        // tells nothing now.
        known->second = Seen{};
      }
      Seen &kept = known->second;
      kept.lastScan = scans_;
      kept.readScan = scans_;
      kept.askedCtimeNs = file.ctimeNs;
      kept.readCtimeNs = readCtime;
      // A fresh sample stands for what the file holds now, whatever its
      // change time kept: so does a digest read with it, never one before.
      if (content.sample || !kept.sampled) {
        kept.sampled = true;
        kept.sample = content.sample;
        kept.sha256.reset();
      }
      if (content.sha256) {
        kept.sha256 = content.sha256;
      }
    }
  }
}

void ExecutableFingerprints::makeRoomInSeen() {
  if (seen_.size() < maxSeen) {
    return;
  }
  // Files the last two scans did not look at go first; a table full of
  // files still in use starts afresh.
  std::erase_if(seen_, [&](const auto &one) { return one.second.lastScan + 2 <= scans_; });
  if (seen_.size() >= maxSeen) {
    seen_.clear();
  }
}

int ExecutableFingerprints::hashedFiles() const {
  std::lock_guard guard(lock_);
  return hashed_;
}

int ExecutableFingerprints::sampledFiles() const {
  std::lock_guard guard(lock_);
  return sampled_;
}

} // namespace qm::AppKillEnforcer
