// Reading the content of the files a process runs, each through the
// process's own links to it and only while it is still the file asked for.
#include "platform/linux/LinuxProcessTable.h"

#include "base/files/Descriptor.h"
#include "platform/linux/ExecutableMappings.h"
#include "platform/linux/FileDigest.h"
#include "platform/linux/ProcFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::platform {

files::Descriptor LinuxProcessTable::openRunningAs(std::int32_t pid, const std::string &leaf,
                                                   const RunningFile &expected,
                                                   bool anyTimes) const {
  files::Descriptor file(
      ::openat(procAt(), pidFile(pid, leaf).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const auto info = file ? procfs::statMounted(file.get()) : std::nullopt;
  const auto found = info ? std::optional(runningFileOf(*info)) : std::nullopt;
  if (file && (!found || !S_ISREG(info->info.st_mode) ||
               !(anyTimes ? found->sameFileAs(expected) : *found == expected))) {
    return {};
  }
  return file;
}

bool LinuxProcessTable::stillSame(int fd, const RunningFile &expected) const {
  const auto after = procfs::statMounted(fd);
  return after && runningFileOf(*after) == expected;
}

std::optional<std::string> LinuxProcessTable::runningFileSha256(std::int32_t pid,
                                                                const RunningFile &expected) const {
  if (expected.size > maxHashedBytes) {
    return std::nullopt;
  }
  // The program itself, or the one the loader mapped.
  auto running = openRunningAs(pid, "exe", expected);
  if (!running) {
    for (const auto &[file, one] : mappedExecutables(pid)) {
      if (one == expected) {
        running = openRunningAs(pid, "map_files/" + file.range, expected);
        break;
      }
    }
  }
  if (!running) {
    return std::nullopt;
  }
  auto digest = sha256OfOpenFile(running.get());
  if (!stillSame(running.get(), expected)) {
    digest.reset();
  }
  return digest;
}

std::vector<ProcessTable::FileContent>
LinuxProcessTable::readRunningFiles(std::int32_t pid, const std::vector<RunningFile> &files,
                                    const SampleRead &sampleRead,
                                    const DigestWanted &digestWanted) const {
  std::vector<FileContent> read(files.size());
  const auto own = executableFile(pid);
  // The map is read once for the lot, and each file is first looked for
  // where the map's own numbers name it: one open, not one stat of every
  // mapping, for each of thousands of files. A file of an overlay shows its
  // layer's numbers there, and is then found by the links themselves.
  // Each is the same file whatever its times: what was seen of it may be a
  // scan old, and a touch since must not keep it from being read.
  std::optional<std::unordered_multimap<std::uint64_t, std::string>> rangesByInode;
  std::optional<std::vector<std::pair<dynamicLoader::MappedFile, RunningFile>>> linked;
  const auto openMapped = [&](const RunningFile &file) -> files::Descriptor {
    if (!rangesByInode) {
      rangesByInode.emplace();
      for (auto &mapping : executableMappedFiles(procAt(), pidFile(pid, "maps"), maxMapsBytes)
                               .value_or(std::vector<dynamicLoader::MappedFile>{})) {
        rangesByInode->emplace(mapping.ino, std::move(mapping.range));
      }
    }
    const auto [first, last] = rangesByInode->equal_range(file.ino);
    for (auto range = first; range != last; ++range) {
      if (auto mapped = openRunningAs(pid, "map_files/" + range->second, file, true)) {
        return mapped;
      }
    }
    if (!linked) {
      linked = mappedExecutables(pid);
    }
    for (const auto &[mapping, one] : *linked) {
      if (one.sameFileAs(file)) {
        return openRunningAs(pid, "map_files/" + mapping.range, file, true);
      }
    }
    return {};
  };
  const auto isOwn = [&](const RunningFile &file) { return own && own->sameFileAs(file); };
  // The open file now, while it is still `file`.
  const auto now = [&](int fd, const RunningFile &file) -> std::optional<RunningFile> {
    const auto info = procfs::statMounted(fd);
    if (!info) {
      return std::nullopt;
    }
    RunningFile found = runningFileOf(*info);
    return found.sameFileAs(file) ? std::optional(found) : std::nullopt;
  };
  for (std::size_t at = 0; at < files.size(); ++at) {
    const RunningFile &file = files[at];
    const bool asProgram = isOwn(file);
    const files::Descriptor opened =
        asProgram ? openRunningAs(pid, "exe", file, true) : openMapped(file);
    if (!opened) {
      continue;
    }
    const int fd = opened.get();
    // What may have been written while it was read tells nothing: it is
    // read again later. A write moves its modification time (a change of
    // mode alone moves only its change time); the program a process still
    // runs cannot be written at all.
    const auto before = now(fd, file);
    const auto unwritten = [&] {
      const auto after = now(fd, file);
      if (!after) {
        return false;
      }
      if (after->mtimeNs == before->mtimeNs) {
        return true;
      }
      const auto stillRuns = asProgram ? executableFile(pid) : std::nullopt;
      return stillRuns && stillRuns->sameFileAs(file);
    };
    auto sample = before && sampleRead ? sampleRead(file, readerOf(fd)) : std::nullopt;
    if (sample && unwritten()) {
      read[at].sample = sample;
      read[at].ctimeNs = before->ctimeNs;
      if (file.size <= maxHashedBytes && digestWanted(file, sample)) {
        read[at].sha256 = sha256OfOpenFile(fd);
        if (!unwritten()) {
          read[at].sha256.reset();
        }
      }
    }
  }
  return read;
}

} // namespace qm::platform
