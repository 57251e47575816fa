#pragma once

#include "base/files/Descriptor.h"
#include "base/share/AccountedTable.h"
#include "platform/ProcessTable.h"
#include "platform/linux/DynamicLoader.h"
#include "platform/linux/OwnMounts.h"
#include "platform/linux/ProcFile.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::platform {

// The process table of /proc. Signals go through a pidfd opened before the
// last start-time check, so a pid that is reused after that check can never
// receive the signal meant for the process that had it. What an interpreter
// process shows of how it was started (its words, its standard input, its
// environment, the files its names lead to) is read in
// LinuxProcessTableScripts.cpp, and the content of the files it runs in
// LinuxProcessTableReads.cpp.
class LinuxProcessTable final : public ProcessTable {
public:
  LinuxProcessTable();
  LinuxProcessTable(const LinuxProcessTable &) = delete;
  LinuxProcessTable &operator=(const LinuxProcessTable &) = delete;

  std::vector<std::int32_t> pids() const override;
  // The hint is the inode number of the pid's folder: a process that ends
  // takes its folder with it, and the next process on its pid gets a new one.
  std::vector<ListedProcess> listing() const override;
  // The last field of /proc/loadavg, which the kernel gives for the reader's
  // own pid namespace.
  std::optional<std::int64_t> newestPid() const override;
  PidUse pidUse(std::int32_t pid) const override;
  std::optional<std::uint64_t> startTimeMicros(std::int32_t pid) const override;
  std::optional<std::string> executablePath(std::int32_t pid) const override;
  // The file through /proc/<pid>/exe, which leads to the running file itself
  // wherever its path leads; for the system's loader, the program file it
  // mapped that its arguments name. With it, every other file the process
  // maps executable, each through /proc/<pid>/map_files.
  std::optional<RunningProgram> runningProgram(std::int32_t pid) const override;
  std::optional<RunningProgram> runningProgramWithoutMapped(std::int32_t pid) const override;
  std::optional<RunningFile> executableFile(std::int32_t pid) const override;
  std::optional<std::uint64_t> mountNamespace(std::int32_t pid) const override;
  std::optional<std::uint64_t> mappedSignature(std::int32_t pid) const override;
  // From the "VmSize:", "VmExe:" and "VmLib:" lines of /proc/<pid>/status,
  // keyed as the fingerprint is.
  std::optional<std::uint64_t> mappedSizes(std::int32_t pid) const override;
  // The kilobytes mapped, all and executable, that a status text gives.
  struct MappedSizes {
    std::uint64_t all = 0;
    std::uint64_t executable = 0;
    bool operator==(const MappedSizes &) const = default;
  };
  static std::optional<MappedSizes> mappedSizesIn(std::string_view status);
  std::optional<std::string> runningFileSha256(std::int32_t pid,
                                               const RunningFile &expected) const override;
  std::vector<FileContent> readRunningFiles(std::int32_t pid, const std::vector<RunningFile> &files,
                                            const SampleRead &sampleRead,
                                            const DigestWanted &digestWanted) const override;
  static constexpr std::int64_t maxHashedBytes = 2LL * 1024 * 1024 * 1024;
  // The variables of its environment that name files are read once for
  // each program image a process runs, and kept for it: a process cannot
  // change what its image started with, and an environment may be
  // megabytes long.
  Variables fileNamingVariables(std::int32_t pid) const override;
  std::optional<InterpreterFacts> interpreterFacts(std::int32_t pid) const override;
  std::optional<FileInProcess> fileInProcess(std::int32_t pid, std::string_view name,
                                             bool headWanted) const override;
  bool folderInProcess(std::int32_t pid, std::string_view folder) const override;
  // Processes whose file-naming variables are kept, shared out by account,
  // and what is kept of one at most: larger ones are read each time.
  static constexpr int maxEnvironmentsKept = 4096;
  static constexpr std::size_t maxEnvironmentBytesKept = 4096;
  // The "Uid:" line of /proc/<pid>/status.
  std::optional<std::uint32_t> userOf(std::int32_t pid) const override;
  // From /etc/passwd.
  std::optional<std::string> userName(std::uint32_t uid) const override;
  std::optional<std::int32_t> processGroup(std::int32_t pid) const override;
  std::int32_t selfPid() const override;
  std::int32_t selfProcessGroup() const override;
  std::unique_ptr<ProcessHandle> open(std::int32_t pid) const override;

private:
  // The name of a file of `pid` relative to /proc held open, or absolute
  // where /proc could not be held.
  std::string pidFile(std::int32_t pid, std::string_view leaf) const;
  // The folder pidFile's names are relative to.
  int procAt() const;
  // A file as the process's link to it reports it, on a user's mount where
  // this namespace has no mount of it.
  RunningFile runningFileOf(const procfs::MountedStat &file) const;
  static constexpr std::size_t maxMapsBytes = 8 * 1024 * 1024;
  // The program the system's loader `loader` runs in `pid`, among its
  // mapped files; nullopt when none can be told.
  std::optional<RunningProgram> loadersProgram(
      std::int32_t pid, const RunningFile &loader,
      const std::vector<std::pair<dynamicLoader::MappedFile, RunningFile>> &mapped) const;
  // The regular files `pid` maps executable, each with its file as the
  // process's link to it reports it.
  std::vector<std::pair<dynamicLoader::MappedFile, RunningFile>>
  mappedExecutables(std::int32_t pid, std::optional<std::uint64_t> *signature = nullptr) const;
  std::uint64_t signatureOf(const std::vector<dynamicLoader::MappedFile> &mapped) const;
  static void mixInto(std::uint64_t &signature, std::uint64_t value);
  std::optional<RunningProgram> readProgram(std::int32_t pid, bool withMapped) const;
  // `leaf` of `pid` opened for reading, when it is the file `expected` (with
  // `anyTimes`, whatever its times: RunningFile::sameFileAs); empty otherwise.
  files::Descriptor openRunningAs(std::int32_t pid, const std::string &leaf,
                                  const RunningFile &expected, bool anyTimes = false) const;
  // Whether the open file is still `expected`.
  bool stillSame(int fd, const RunningFile &expected) const;
  // /proc, held open: names are looked up from it, not from "/".
  files::Descriptor procFolder_;
  std::unique_ptr<dynamicLoader::SystemLoaders> loaders_ =
      std::make_unique<dynamicLoader::SystemLoaders>();
  std::unique_ptr<OwnMounts> mounts_ = std::make_unique<OwnMounts>();
  std::uint64_t signatureSeed_ = 0;
  // A program image is known by its process's start time and where the
  // kernel placed its environment: an exec places it anew, at a random
  // address unless the process asked for none.
  struct KeptEnvironment {
    std::uint64_t startedAt = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    Variables variables;
  };
  // The system places every image at random (kernel.randomize_va_space).
  bool placesAtRandom_ = false;
  mutable std::mutex environmentsLock_;
  mutable AccountedTable<std::int32_t, KeptEnvironment> environments_{maxEnvironmentsKept};
};

} // namespace qm::platform
