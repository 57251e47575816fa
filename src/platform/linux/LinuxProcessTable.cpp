/*
 * Answers questions about processes from /proc: which pids exist, when one started, which program
 * and executable mappings it has, and whose it is. Per-pid files are named by pidFile and opened
 * against procAt, which switch together between a folder held open since construction and absolute
 * paths. readProgram joins the path and identity of the executable and, when that is a dynamic
 * loader, looks among the mapped files for the program it runs. Signatures start from a seed drawn
 * per table, so they compare only with others from the same table. open gives a pidfd-backed
 * handle for sending signals.
 */
#include "platform/linux/LinuxProcessTable.h"

#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"
#include "platform/linux/ExecutableMappings.h"
#include "platform/linux/PathInProcess.h"
#include "platform/linux/ProcFile.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::platform {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

std::string pidDirectory(std::int32_t pid) { return "/proc/" + std::to_string(pid); }

// Sends signals through the pidfd, so they cannot reach a later process given the same number,
// while the start time is read by pid through the table. It keeps a reference to the table, which
// must outlive it.
class PidfdHandle final : public ProcessHandle {
public:
  PidfdHandle(const LinuxProcessTable &table, std::int32_t pid, files::Descriptor fd)
      : table_(table), pid_(pid), fd_(std::move(fd)) {}

  std::optional<std::uint64_t> startTimeMicros() const override {
    return table_.startTimeMicros(pid_);
  }
  int sendSignal(int signal) override {
    // Returns 0 or the errno, such as ESRCH once the process has exited.
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0) == 0) {
      return 0;
    }
    return errno;
  }

private:
  const LinuxProcessTable &table_;
  std::int32_t pid_;
  files::Descriptor fd_;
};

} // namespace

// Gives "42/exe" when the proc folder is open and "/proc/42/exe" when it is not, so the result
// must be used together with procAt.
std::string LinuxProcessTable::pidFile(std::int32_t pid, std::string_view leaf) const {
  std::string name = procFolder_ ? std::to_string(pid) : pidDirectory(pid);
  name += '/';
  name += leaf;
  return name;
}

// AT_FDCWD has no effect on the absolute names pidFile builds in that case.
int LinuxProcessTable::procAt() const { return procFolder_ ? procFolder_.get() : AT_FDCWD; }

RunningFile LinuxProcessTable::runningFileOf(const procfs::MountedStat &file) const {
  const struct stat &info = file.info;
  // A file of the namespace's own overlay shows its layer's device, which
  // no mount lists; the mount it is reached through says it is ours.
  const bool ours = (file.mountId && mounts_->hasMount(*file.mountId)) ||
                    mounts_->has(static_cast<std::uint64_t>(info.st_dev));
  // Times are folded into nanoseconds: 2 s and 5 ns become 2000000005. The flag before the change
  // time is true when the file lies on none of our mounts.
  return RunningFile{
      static_cast<std::uint64_t>(info.st_dev),
      static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::uint32_t>(info.st_uid),
      !ours,
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
  };
}

LinuxProcessTable::LinuxProcessTable()
    : procFolder_(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  const auto randomized = procfs::readSmall("/proc/sys/kernel/randomize_va_space");
  // An unreadable or empty setting counts as no randomization, just like one that starts with '0'.
  placesAtRandom_ = randomized && !randomized->empty() && randomized->front() != '0';
  // The clock is a fallback seed: it still differs between runs, but is easier to predict than
  // random bytes.
  if (::getrandom(&signatureSeed_, sizeof signatureSeed_, 0) != sizeof signatureSeed_) {
    signatureSeed_ =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

// A folder that cannot be opened gives an empty list, which looks the same as finding no process.
std::vector<ListedProcess> LinuxProcessTable::listing() const {
  std::vector<ListedProcess> listed;
  DIR *dir = ::opendir("/proc");
  if (dir == nullptr) {
    return listed;
  }
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Keeps names that are a positive number to their last character, which drops entries such as
    // "self" and "meminfo".
    if (error == std::errc() && end == name.data() + name.size() && pid > 0) {
      listed.push_back({pid, static_cast<std::uint64_t>(entry->d_ino)});
    }
  }
  ::closedir(dir);
  return listed;
}

// The last field of loadavg is the pid most recently created: "0.10 0.05 0.01 1/234 5678" gives
// 5678.
std::optional<std::int64_t> LinuxProcessTable::newestPid() const {
  const auto text = procfs::readSmall(procAt(), procFolder_.valid() ? "loadavg" : "/proc/loadavg");
  if (!text) {
    return std::nullopt;
  }
  std::string_view fields = *text;
  // The trailing newline has to go first, or the number would not reach the end of the last field.
  while (!fields.empty() && (fields.back() == '\n' || fields.back() == ' ')) {
    fields.remove_suffix(1);
  }
  const auto space = fields.rfind(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view last = fields.substr(space + 1);
  std::int64_t pid = 0;
  const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), pid);
  if (error != std::errc() || end != last.data() + last.size() || pid < 0) {
    return std::nullopt;
  }
  return pid;
}

ProcessTable::PidUse LinuxProcessTable::pidUse(std::int32_t pid) const {
  const std::string own =
      (procFolder_.valid() ? "self/task/" : "/proc/self/task/") + std::to_string(pid);
  // Asked first, because a thread's id can also be looked up directly under /proc, though listing
  // the folder does not show it; the second check would call it another process.
  if (::faccessat(procAt(), own.c_str(), F_OK, 0) == 0) {
    return PidUse::ownThread;
  }
  const std::string any = procFolder_.valid() ? std::to_string(pid) : pidDirectory(pid);
  // ENOENT alone proves the pid unused. Other errors fall through to `other`, so a failed check
  // does not pass for a free pid.
  if (::faccessat(procAt(), any.c_str(), F_OK, 0) != 0 && errno == ENOENT) {
    return PidUse::gone;
  }
  return PidUse::other;
}

std::vector<std::int32_t> LinuxProcessTable::pids() const {
  std::vector<std::int32_t> pids;
  for (const auto &entry : listing()) {
    pids.push_back(entry.pid);
  }
  return pids;
}

std::optional<std::uint64_t> LinuxProcessTable::startTimeMicros(std::int32_t pid) const {
  const auto stat = procfs::readSmall(procAt(), pidFile(pid, "stat"));
  return stat ? procfs::startTimeMicros(*stat) : std::nullopt;
}

std::optional<std::string> LinuxProcessTable::executablePath(std::int32_t pid) const {
  const std::string name = pidFile(pid, "exe");
  char buffer[PATH_MAX];
  // readlinkat adds no terminator and cuts a long target without an error, so a completely filled
  // buffer is treated as unreadable.
  const ssize_t length = ::readlinkat(procAt(), name.c_str(), buffer, sizeof buffer);
  // Kernel threads have no executable: the link cannot be read.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
    return std::nullopt;
  }
  std::string path(buffer, static_cast<std::size_t>(length));
  // An executable deleted while it runs reads with a suffix; a file that
  // really carries that suffix is the same file as the link's target.
  if (path.size() > deletedSuffix.size() && path.ends_with(deletedSuffix)) {
    struct stat running {};
    struct stat named {};
    // Looking through the exe link reaches the running file even after its name is gone. For a
    // deleted /opt/tool the link reads "/opt/tool (deleted)", no such name exists, and the suffix
    // is cut off.
    const bool sameFile = ::fstatat(procAt(), name.c_str(), &running, 0) == 0 &&
                          ::stat(path.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
                          running.st_ino == named.st_ino;
    if (!sameFile) {
      path.resize(path.size() - deletedSuffix.size());
    }
  }
  return path;
}

std::optional<RunningProgram> LinuxProcessTable::runningProgram(std::int32_t pid) const {
  return readProgram(pid, true);
}

std::optional<RunningProgram>
LinuxProcessTable::runningProgramWithoutMapped(std::int32_t pid) const {
  return readProgram(pid, false);
}

// Path and file are read separately and either may be missing: no file gives a program with a path
// alone, no path gives an empty one, and neither gives nullopt.
std::optional<RunningProgram> LinuxProcessTable::readProgram(std::int32_t pid,
                                                             bool withMapped) const {
  auto path = executablePath(pid);
  const auto info = procfs::programFileMountedAt(procAt(), pidFile(pid, "exe"));
  // Kernel threads have no program; a path too long to read still has one.
  if (!info) {
    if (!path) {
      return std::nullopt;
    }
    return RunningProgram{std::move(*path), std::nullopt};
  }
  RunningProgram program{path.value_or(std::string()), runningFileOf(*info)};
  // Kept apart because program.file may be replaced below by the program the loader runs, while
  // the loader itself must still be left out of the mapped files.
  const RunningFile own = *program.file;
  // The hash is handed over as a function, so it need not be computed unless isLoader calls it.
  const bool loader = loaders_->isLoader({own.dev, own.ino, own.size, own.mtimeNs},
                                         [&] { return runningFileSha256(pid, own); });
  // Reading the maps is skipped when the caller doesn't want them and no loader has to be looked
  // through.
  if (!loader && !withMapped) {
    return program;
  }
  std::optional<std::uint64_t> signature;
  const auto mapped = mappedExecutables(pid, &signature);
  if (loader) {
    // When no program is found behind the loader, the loader itself stays as the answer.
    if (auto run = loadersProgram(pid, own, mapped)) {
      program.path = std::move(run->path);
      program.file = run->file;
    }
  }
  if (!withMapped) {
    return program;
  }
  program.mappedSignature = signature;
  for (const auto &entry : mapped) {
    const RunningFile &one = entry.second;
    // The loader every program maps is no program of its own here.
    if (one != *program.file && one != own &&
        !loaders_->isLoader({one.dev, one.ino, one.size, one.mtimeNs},
                            [&] { return runningFileSha256(pid, one); })) {
      program.mapped.push_back(one);
    }
  }
  return program;
}

std::vector<std::pair<dynamicLoader::MappedFile, RunningFile>>
LinuxProcessTable::mappedExecutables(std::int32_t pid,
                                     std::optional<std::uint64_t> *signature) const {
  // Unreadable maps give an empty list and leave the signature unset, which tells them from maps
  // that list nothing.
  std::vector<std::pair<dynamicLoader::MappedFile, RunningFile>> files;
  auto mapped = executableMappedFiles(procAt(), pidFile(pid, "maps"), maxMapsBytes);
  if (!mapped) {
    return files;
  }
  // Taken before the loop, which moves entries away and drops those it cannot stat. The signature
  // thus covers the full list.
  if (signature) {
    *signature = signatureOf(*mapped);
  }
  for (auto &file : *mapped) {
    // Each as its link reports it: the numbers the maps show can be another
    // layer's (an overlay's backing file).
    const auto info = procfs::statMounted(procAt(), pidFile(pid, "map_files/" + file.range));
    if (info && S_ISREG(info->info.st_mode)) {
      files.emplace_back(std::move(file), runningFileOf(*info));
    }
  }
  return files;
}

std::optional<RunningProgram> LinuxProcessTable::loadersProgram(
    std::int32_t pid, const RunningFile &loader,
    const std::vector<std::pair<dynamicLoader::MappedFile, RunningFile>> &mapped) const {
  // The loader maps the program it runs: the mapped file its operand names
  // (opened as the process would, from its own folder and root, or its own
  // descriptor), or, for a bare name it looked up in its library path, the
  // mapped file of that name.
  const auto arguments = procfs::readSmall(procAt(), pidFile(pid, "cmdline"), 64 * 1024);
  const auto operand = arguments ? dynamicLoader::programOperand(*arguments) : std::nullopt;
  // Without an operand there is nothing to match against the mapped files.
  if (!operand) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> operandDev;
  std::uint64_t operandIno = 0;
  // An operand with a slash is matched by device and inode, so links and relative paths still find
  // their file. A bare name is matched by file name instead, with operandDev left empty to mark
  // that case.
  if (operand->find('/') != std::string::npos) {
    const auto named = procfs::openInProcess(procFolder_.get(), pid, *operand);
    struct stat operandInfo {};
    // A path that cannot be opened ends the search; it does not fall back to comparing names.
    if (!named.valid() || ::fstat(named.get(), &operandInfo) != 0) {
      return std::nullopt;
    }
    operandDev = static_cast<std::uint64_t>(operandInfo.st_dev);
    operandIno = static_cast<std::uint64_t>(operandInfo.st_ino);
  }
  for (const auto &[file, one] : mapped) {
    // For "/usr/lib/tool" the part compared is "tool". A path without a slash is compared whole,
    // since npos + 1 wraps to 0. The first match wins.
    const bool named = operandDev ? one.dev == *operandDev && one.ino == operandIno
                                  : one != loader && std::string_view(file.path).substr(
                                                         file.path.rfind('/') + 1) == *operand;
    if (named) {
      std::string chosenPath = file.path;
      if (chosenPath.ends_with(deletedSuffix)) {
        chosenPath.resize(chosenPath.size() - deletedSuffix.size());
      }
      return RunningProgram{std::move(chosenPath), one};
    }
  }
  return std::nullopt;
}

// Reports the file behind the exe link as it is, so for a program started through the loader this
// is the loader, unlike in readProgram.
std::optional<RunningFile> LinuxProcessTable::executableFile(std::int32_t pid) const {
  const auto info = procfs::programFileMountedAt(procAt(), pidFile(pid, "exe"));
  if (!info) {
    return std::nullopt;
  }
  return runningFileOf(*info);
}

// Matches the signature from mappedExecutables only if both listings give the same ranges, devices
// and inodes in the same order.
std::optional<std::uint64_t> LinuxProcessTable::mappedSignature(std::int32_t pid) const {
  const auto mapped = executableMappedPlaces(procAt(), pidFile(pid, "maps"), maxMapsBytes);
  if (!mapped) {
    return std::nullopt;
  }
  return signatureOf(*mapped);
}

// Condenses two totals from the status file, so equal results do not prove equal mappings: a
// change that leaves both totals the same does not show.
std::optional<std::uint64_t> LinuxProcessTable::mappedSizes(std::int32_t pid) const {
  const auto status = procfs::readSmall(procAt(), pidFile(pid, "status"), 16 * 1024);
  if (!status) {
    return std::nullopt;
  }
  const auto sizes = mappedSizesIn(*status);
  if (!sizes) {
    return std::nullopt;
  }
  std::uint64_t signature = signatureSeed_;
  mixInto(signature, sizes->all);
  mixInto(signature, sizes->executable);
  return signature;
}

std::optional<LinuxProcessTable::MappedSizes>
LinuxProcessTable::mappedSizesIn(std::string_view status) {
  const auto kilobytes = [&](std::string_view field) -> std::optional<std::uint64_t> {
    // Each count starts a line: a process's name can look like one.
    const auto at = status.find(field);
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    auto value = status.substr(at + field.size());
    // If nothing but blanks follows, find_first_not_of returns npos, and the minimum keeps
    // remove_prefix within the text.
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The number must be followed by its unit, so "VmSize:\t    1234 kB" gives 1234 and a cut-off
    // line gives nullopt.
    if (error != std::errc() ||
        !std::string_view(end, value.data() + value.size()).starts_with(" kB")) {
      return std::nullopt;
    }
    return number;
  };
  // A kernel thread has none of them.
  const auto all = kilobytes("\nVmSize:");
  const auto program = kilobytes("\nVmExe:");
  const auto libraries = kilobytes("\nVmLib:");
  if (!all || !program || !libraries) {
    return std::nullopt;
  }
  // Code of the program and its libraries count as one total: 40 kB and 1800 kB give 1840.
  return MappedSizes{*all, *program + *libraries};
}

// Each step depends on the signature so far, so the same values in another order give another
// result. Unsigned overflow wraps and is part of the mixing.
void LinuxProcessTable::mixInto(std::uint64_t &signature, std::uint64_t value) {
  signature ^= value + 0x9e3779b97f4a7c15ULL + (signature << 6) + (signature >> 2);
  signature *= 0xff51afd7ed558ccdULL;
}

std::uint64_t
LinuxProcessTable::signatureOf(const std::vector<dynamicLoader::MappedFile> &mapped) const {
  // Keyed by this run's own seed, so no one can shape another set of
  // mappings to the same fingerprint.
  std::uint64_t signature = signatureSeed_;
  const auto mix = [&](std::uint64_t value) { mixInto(signature, value); };
  for (const auto &file : mapped) {
    mix(std::hash<std::string_view>()(file.range));
    // Packs the device into one value with the major number in the upper half: 8:1 becomes
    // 0x800000001.
    mix((static_cast<std::uint64_t>(file.major) << 32) | file.minor);
    mix(file.ino);
  }
  mix(mapped.size());
  return signature;
}

// The inode behind the ns/mnt link identifies the namespace, so two processes with equal values
// share one. fstatat follows the link because its flags are 0.
std::optional<std::uint64_t> LinuxProcessTable::mountNamespace(std::int32_t pid) const {
  struct stat info {};
  if (::fstatat(procAt(), pidFile(pid, "ns/mnt").c_str(), &info, 0) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_ino);
}

// Gives a user only when the real, effective, saved and file system ids all agree. "1000 0 0 0",
// as a set-user-ID program may show, gives nullopt.
std::optional<std::uint32_t> LinuxProcessTable::userOf(std::int32_t pid) const {
  const auto status = procfs::readSmall(procAt(), pidFile(pid, "status"), 16 * 1024);
  if (!status) {
    return std::nullopt;
  }
  const auto line = status->find("\nUid:");
  if (line == std::string::npos) {
    return std::nullopt;
  }
  // 5 is the length of "\nUid:", whose newline ties the match to the start of a line.
  std::string_view ids = std::string_view(*status).substr(line + 5);
  ids = ids.substr(0, ids.find('\n'));
  std::optional<std::uint32_t> user;
  int count = 0;
  while (!ids.empty()) {
    while (!ids.empty() && (ids.front() == '\t' || ids.front() == ' ')) {
      ids.remove_prefix(1);
    }
    if (ids.empty()) {
      break;
    }
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(ids.data(), ids.data() + ids.size(), id);
    // Each id is compared with the one before it, so the first that differs ends the search.
    if (error != std::errc() || (user && *user != id)) {
      return std::nullopt;
    }
    user = id;
    ++count;
    ids.remove_prefix(static_cast<std::size_t>(end - ids.data()));
  }
  // Fewer or more than four ids means the line is not in the expected form, even if they agree.
  return count == 4 ? user : std::nullopt;
}

// Searches the local passwd file afresh on each call, so users defined elsewhere have no name
// here. When several names share a uid, the first line wins.
std::optional<std::string> LinuxProcessTable::userName(std::uint32_t uid) const {
  const auto passwd = files::readFile("/etc/passwd", 4 * 1024 * 1024);
  if (!passwd) {
    return std::nullopt;
  }
  // name:password:uid:...
  const std::string_view text = *passwd;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    // The last line may lack its newline; `start` then moves past the text and ends the loop.
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const auto first = line.find(':');
    // A missing colon is carried along as npos, so the single check on `third` covers all three.
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    const auto third = second == std::string_view::npos ? second : line.find(':', second + 1);
    if (third == std::string_view::npos || first == 0) {
      continue;
    }
    std::uint32_t id = 0;
    // In "root:x:0:0:" the colons stand at 4, 6 and 8, so the characters from 7 up to 8 are parsed
    // and must be digits throughout.
    const auto [at, error] = std::from_chars(line.data() + second + 1, line.data() + third, id);
    if (error == std::errc() && at == line.data() + third && id == uid) {
      return std::string(line.substr(0, first));
    }
  }
  return std::nullopt;
}

std::optional<std::int32_t> LinuxProcessTable::processGroup(std::int32_t pid) const {
  const pid_t group = ::getpgid(pid);
  if (group < 0) {
    return std::nullopt;
  }
  return group;
}

std::int32_t LinuxProcessTable::selfPid() const { return ::getpid(); }

std::int32_t LinuxProcessTable::selfProcessGroup() const { return ::getpgrp(); }

// The handle is bound to whichever process has the pid at this moment, so a caller that chose the
// pid earlier should compare the start time through the handle before signalling. Null means that
// the pidfd could not be opened, for instance because the process is gone.
std::unique_ptr<ProcessHandle> LinuxProcessTable::open(std::int32_t pid) const {
  files::Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    return nullptr;
  }
  return std::make_unique<PidfdHandle>(*this, pid, std::move(pidfd));
}

} // namespace qm::platform
