#include "platform/linux/LinuxProcessTable.h"

#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"
#include "base/process/ScriptInterpreter.h"
#include "platform/linux/ExecutableMappings.h"
#include "platform/linux/FileDigest.h"
#include "platform/linux/PathInProcess.h"
#include "platform/linux/ProcFile.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/personality.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::platform {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

std::string pidDirectory(std::int32_t pid) { return "/proc/" + std::to_string(pid); }

// The name of a file of `pid` relative to `procFolder`, or absolute without it.
std::string pidFile(const files::Descriptor &procFolder, std::int32_t pid, std::string_view leaf) {
  std::string name = procFolder ? std::to_string(pid) : pidDirectory(pid);
  name += '/';
  name += leaf;
  return name;
}

int base(const files::Descriptor &procFolder) { return procFolder ? procFolder.get() : AT_FDCWD; }

RunningFile runningFileOf(const procfs::MountedStat &file, const OwnMounts &mounts) {
  const struct stat &info = file.info;
  // A file of the namespace's own overlay shows its layer's device, which
  // no mount lists; the mount it is reached through says it is ours.
  const bool ours = (file.mountId && mounts.hasMount(*file.mountId)) ||
                    mounts.has(static_cast<std::uint64_t>(info.st_dev));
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

constexpr std::size_t maxMapsBytes = 8 * 1024 * 1024;
// What is read of a process's environment for the names of files it runs:
// all the kernel lets a process start with.
constexpr std::size_t maxEnvironBytes = 8 * 1024 * 1024;
// The variables that name files an interpreter runs.
constexpr std::array<std::string_view, 10> fileNamingVariables = {
    "PYTHONPATH", "PYTHONSAFEPATH", "PYTHONSTARTUP", "PYTHONUSERBASE", "PYTHONNOUSERSITE", "HOME",
    "PWD",        "BASH_ENV",       "ENV",           "POSIXLY_CORRECT"};

// The values of the variables in `fileNamingVariables` that a process's
// environment (/proc/PID/environ, relative to `at`) sets, read through in
// pieces however large it is, and only those kept.
std::map<std::string, std::string, std::less<>> fileNamingEnvironment(int at,
                                                                      const std::string &path) {
  std::map<std::string, std::string, std::less<>> found;
  const files::Descriptor file(::openat(at, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return found;
  }
  // The entry being read, kept only while it may be one of the variables:
  // whole pieces between zero bytes are taken at once, so a process's
  // megabytes of other variables cost a search for the next zero byte each.
  std::string entry;
  bool wanted = true;
  const auto endEntry = [&] {
    if (wanted && !entry.empty()) {
      const auto equals = entry.find('=');
      const std::string_view name = std::string_view(entry).substr(0, equals);
      if (equals != std::string::npos &&
          std::find(fileNamingVariables.begin(), fileNamingVariables.end(), name) !=
              fileNamingVariables.end()) {
        found.try_emplace(std::string(name), entry.substr(equals + 1));
      }
    }
    entry.clear();
    wanted = true;
  };
  // Past the longest name ("PYTHONNOUSERSITE") and its "=" with no "=", or
  // with a name none of them has, it is none of them.
  const auto stillWanted = [&] {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) {
      return entry.size() <= 17;
    }
    const std::string_view name = std::string_view(entry).substr(0, equals);
    return std::find(fileNamingVariables.begin(), fileNamingVariables.end(), name) !=
           fileNamingVariables.end();
  };
  std::vector<char> buffer(64 * 1024);
  for (std::size_t read = 0; read < maxEnvironBytes;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    read += static_cast<std::size_t>(got);
    const char *at = buffer.data();
    const char *const end = at + got;
    while (at < end) {
      const auto *zero = static_cast<const char *>(std::memchr(at, '\0', end - at));
      const char *pieceEnd = zero != nullptr ? zero : end;
      if (wanted) {
        entry.append(at, pieceEnd);
        wanted = stillWanted();
        if (!wanted) {
          entry.clear();
        }
      }
      if (zero == nullptr) {
        break;
      }
      endEntry();
      at = zero + 1;
    }
  }
  endEntry();
  return found;
}

class PidfdHandle final : public ProcessHandle {
public:
  PidfdHandle(const LinuxProcessTable &table, std::int32_t pid, files::Descriptor fd)
      : table_(table), pid_(pid), fd_(std::move(fd)) {}

  std::optional<std::uint64_t> startTimeMicros() const override {
    return table_.startTimeMicros(pid_);
  }
  int sendSignal(int signal) override {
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

LinuxProcessTable::LinuxProcessTable()
    : procFolder_(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  const auto randomized = procfs::readSmall("/proc/sys/kernel/randomize_va_space");
  placesAtRandom_ = randomized && !randomized->empty() && randomized->front() != '0';
  if (::getrandom(&signatureSeed_, sizeof signatureSeed_, 0) != sizeof signatureSeed_) {
    signatureSeed_ =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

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
    if (error == std::errc() && end == name.data() + name.size() && pid > 0) {
      listed.push_back({pid, static_cast<std::uint64_t>(entry->d_ino)});
    }
  }
  ::closedir(dir);
  return listed;
}

std::optional<std::int64_t> LinuxProcessTable::newestPid() const {
  const auto text =
      procfs::readSmall(base(procFolder_), procFolder_.valid() ? "loadavg" : "/proc/loadavg");
  if (!text) {
    return std::nullopt;
  }
  std::string_view fields = *text;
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
  if (::faccessat(base(procFolder_), own.c_str(), F_OK, 0) == 0) {
    return PidUse::ownThread;
  }
  const std::string any = procFolder_.valid() ? std::to_string(pid) : pidDirectory(pid);
  if (::faccessat(base(procFolder_), any.c_str(), F_OK, 0) != 0 && errno == ENOENT) {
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
  const auto stat = procfs::readSmall(base(procFolder_), pidFile(procFolder_, pid, "stat"));
  return stat ? procfs::startTimeMicros(*stat) : std::nullopt;
}

std::optional<std::string> LinuxProcessTable::executablePath(std::int32_t pid) const {
  const std::string name = pidFile(procFolder_, pid, "exe");
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(base(procFolder_), name.c_str(), buffer, sizeof buffer);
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
    const bool sameFile = ::fstatat(base(procFolder_), name.c_str(), &running, 0) == 0 &&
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

std::optional<RunningProgram> LinuxProcessTable::readProgram(std::int32_t pid,
                                                             bool withMapped) const {
  auto path = executablePath(pid);
  const auto info =
      procfs::programFileMountedAt(base(procFolder_), pidFile(procFolder_, pid, "exe"));
  // Kernel threads have no program; a path too long to read still has one.
  if (!info) {
    if (!path) {
      return std::nullopt;
    }
    return RunningProgram{std::move(*path), std::nullopt};
  }
  RunningProgram program{path.value_or(std::string()), runningFileOf(*info, *mounts_)};
  const RunningFile own = *program.file;
  const bool loader = loaders_->isLoader({own.dev, own.ino, own.size, own.mtimeNs},
                                         [&] { return runningFileSha256(pid, own); });
  if (!loader && !withMapped) {
    return program;
  }
  std::optional<std::uint64_t> signature;
  const auto mapped = mappedExecutables(pid, &signature);
  if (loader) {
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
  std::vector<std::pair<dynamicLoader::MappedFile, RunningFile>> files;
  auto mapped =
      executableMappedFiles(base(procFolder_), pidFile(procFolder_, pid, "maps"), maxMapsBytes);
  if (!mapped) {
    return files;
  }
  if (signature) {
    *signature = signatureOf(*mapped);
  }
  for (auto &file : *mapped) {
    // Each as its link reports it: the numbers the maps show can be another
    // layer's (an overlay's backing file).
    const auto info = procfs::statMounted(base(procFolder_),
                                          pidFile(procFolder_, pid, "map_files/" + file.range));
    if (info && S_ISREG(info->info.st_mode)) {
      files.emplace_back(std::move(file), runningFileOf(*info, *mounts_));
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
  const auto arguments =
      procfs::readSmall(base(procFolder_), pidFile(procFolder_, pid, "cmdline"), 64 * 1024);
  const auto operand = arguments ? dynamicLoader::programOperand(*arguments) : std::nullopt;
  if (!operand) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> operandDev;
  std::uint64_t operandIno = 0;
  if (operand->find('/') != std::string::npos) {
    const auto named = procfs::openInProcess(procFolder_.get(), pid, *operand);
    struct stat operandInfo {};
    if (!named.valid() || ::fstat(named.get(), &operandInfo) != 0) {
      return std::nullopt;
    }
    operandDev = static_cast<std::uint64_t>(operandInfo.st_dev);
    operandIno = static_cast<std::uint64_t>(operandInfo.st_ino);
  }
  for (const auto &[file, one] : mapped) {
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

std::optional<RunningFile> LinuxProcessTable::executableFile(std::int32_t pid) const {
  const auto info =
      procfs::programFileMountedAt(base(procFolder_), pidFile(procFolder_, pid, "exe"));
  if (!info) {
    return std::nullopt;
  }
  return runningFileOf(*info, *mounts_);
}

std::optional<std::uint64_t> LinuxProcessTable::mappedSignature(std::int32_t pid) const {
  const auto mapped =
      executableMappedPlaces(base(procFolder_), pidFile(procFolder_, pid, "maps"), maxMapsBytes);
  if (!mapped) {
    return std::nullopt;
  }
  return signatureOf(*mapped);
}

std::optional<std::uint64_t> LinuxProcessTable::mappedSizes(std::int32_t pid) const {
  const auto status =
      procfs::readSmall(base(procFolder_), pidFile(procFolder_, pid, "status"), 16 * 1024);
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
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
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
  return MappedSizes{*all, *program + *libraries};
}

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
    mix((static_cast<std::uint64_t>(file.major) << 32) | file.minor);
    mix(file.ino);
  }
  mix(mapped.size());
  return signature;
}

std::optional<std::uint64_t> LinuxProcessTable::mountNamespace(std::int32_t pid) const {
  struct stat info {};
  if (::fstatat(base(procFolder_), pidFile(procFolder_, pid, "ns/mnt").c_str(), &info, 0) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_ino);
}

files::Descriptor LinuxProcessTable::openRunningAs(std::int32_t pid, const std::string &leaf,
                                                   const RunningFile &expected,
                                                   bool anyTimes) const {
  files::Descriptor file(::openat(base(procFolder_), pidFile(procFolder_, pid, leaf).c_str(),
                                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const auto info = file ? procfs::statMounted(file.get()) : std::nullopt;
  const auto found = info ? std::optional(runningFileOf(*info, *mounts_)) : std::nullopt;
  if (file && (!found || !S_ISREG(info->info.st_mode) ||
               !(anyTimes ? found->sameFileAs(expected) : *found == expected))) {
    return {};
  }
  return file;
}

bool LinuxProcessTable::stillSame(int fd, const RunningFile &expected) const {
  const auto after = procfs::statMounted(fd);
  return after && runningFileOf(*after, *mounts_) == expected;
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
                                    bool withTails, const DigestWanted &digestWanted) const {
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
      for (auto &mapping :
           executableMappedFiles(base(procFolder_), pidFile(procFolder_, pid, "maps"), maxMapsBytes)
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
    RunningFile found = runningFileOf(*info, *mounts_);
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
    auto sample = before ? sampleOfOpenFile(fd, file.size, fileKeyOf(file.dev, file.ino), withTails)
                         : std::nullopt;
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

bool LinuxProcessTable::interpreterArguments(std::int32_t pid, InterpreterArguments &read) const {
  auto arguments =
      procfs::readSmall(base(procFolder_), pidFile(procFolder_, pid, "cmdline"), 64 * 1024);
  if (!arguments) {
    return false;
  }
  read.arguments = std::move(*arguments);
  // Read as the interpreter that runs reads them: its own program's name, not
  // the first argument, which the process's parent chose. Started through
  // the dynamic loader, the interpreter is the loader's program, and its
  // arguments are those after the loader's own. Only its program's path and
  // file matter here, not what else it maps.
  auto program = runningProgramWithoutMapped(pid);
  if (!program || program->path.empty()) {
    return false;
  }
  read.path = std::move(program->path);
  const std::string_view path = read.path;
  read.interpreter = path.substr(path.rfind('/') + 1);
  if (!process::isScriptInterpreter(read.interpreter)) {
    return false;
  }
  std::string_view given = read.arguments;
  bool throughLoader = false;
  const auto own = executableFile(pid);
  if (program->file && !own) {
    return false;
  }
  if (program->file && *program->file != *own) {
    const auto handed = dynamicLoader::programArguments(given);
    if (!handed) {
      return false;
    }
    given = *handed;
    throughLoader = true;
  }
  for (std::size_t start = 0; start < given.size();) {
    auto end = given.find('\0', start);
    if (end == std::string::npos) {
      end = given.size();
    }
    read.words.push_back(given.substr(start, end - start));
    start = end + 1;
  }
  read.invokedAs = path;
  if (!throughLoader && !read.words.empty()) {
    read.invokedAs = read.words.front();
    read.words.erase(read.words.begin());
  }
  return true;
}

ProcessTable::Opens LinuxProcessTable::opensOf(std::int32_t pid) const {
  InterpreterArguments read;
  if (!interpreterArguments(pid, read)) {
    return {};
  }
  struct stat input {};
  process::StandardInput kind = process::StandardInput::other;
  if (::fstatat(procFolder_.get(), (std::to_string(pid) + "/fd/0").c_str(), &input, 0) == 0) {
    kind = S_ISREG(input.st_mode)   ? process::StandardInput::regularFile
           : S_ISCHR(input.st_mode) ? process::StandardInput::terminal
                                    : process::StandardInput::other;
  }
  const auto say = process::whatOpensSay(read.interpreter, read.words, kind);
  Opens opens{say.mayRun, std::nullopt};
  // A script or module named by means of its own may lead elsewhere by now
  // (a link changed after the start) or be out of this namespace's sight:
  // then only its opens tell what it ran.
  if (!say.mayRun && say.namesProgram) {
    bool byOwnMeans = false;
    scriptsNamed(pid, read, &byOwnMeans);
    opens.mayRun = byOwnMeans;
  }
  if (say.inputIsData) {
    opens.dataInput = {static_cast<std::uint64_t>(input.st_dev),
                       static_cast<std::uint64_t>(input.st_ino)};
  }
  return opens;
}

std::vector<std::string> LinuxProcessTable::scriptsRun(std::int32_t pid) const {
  InterpreterArguments read;
  if (!interpreterArguments(pid, read)) {
    return {};
  }
  return scriptsNamed(pid, read, nullptr);
}

std::vector<std::string> LinuxProcessTable::scriptsNamed(std::int32_t pid,
                                                         const InterpreterArguments &read,
                                                         bool *byOwnMeans) const {
  std::vector<std::string> scripts;
  const std::string_view interpreter = read.interpreter;
  const std::string_view invokedAs = read.invokedAs;
  const std::vector<std::string_view> &words = read.words;
  // The environment is the process's own, read once and only when a name
  // is looked up in it.
  std::optional<Variables> environ;
  const process::EnvironmentValue environment =
      [&](std::string_view name) -> std::optional<std::string_view> {
    if (!environ) {
      environ = fileNamingVariablesOf(pid);
    }
    const auto found = environ->find(name);
    return found == environ->end() ? std::nullopt : std::optional<std::string_view>(found->second);
  };
  struct stat input {};
  const bool terminal =
      ::fstatat(procFolder_.get(), (std::to_string(pid) + "/fd/0").c_str(), &input, 0) == 0 &&
      S_ISCHR(input.st_mode);
  const auto named = process::programsNamed(interpreter, invokedAs, words, environment, terminal);
  // A folder several names are tried in is looked up once: most such
  // folders (a user's site folder, PYTHONPATH's) hold none of the files.
  std::map<std::string_view, int> inFolder;
  for (const auto &one : named) {
    for (const auto &tried : one.tried) {
      if (const auto slash = tried.rfind('/'); slash != std::string::npos && slash > 0) {
        ++inFolder[std::string_view(tried).substr(0, slash)];
      }
    }
  }
  std::map<std::string_view, bool> folderThere;
  const auto mayBeThere = [&](std::string_view tried) {
    const auto slash = tried.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
      return true;
    }
    const auto folder = tried.substr(0, slash);
    if (inFolder[folder] < 2) {
      return true;
    }
    const auto known = folderThere.find(folder);
    if (known != folderThere.end()) {
      return known->second;
    }
    return folderThere
        .emplace(folder, procfs::openInProcess(procFolder_.get(), pid, folder).valid())
        .first->second;
  };
  // Whose links speak for the process: its user's and root's.
  std::optional<std::uint32_t> owner;
  for (const auto &one : named) {
    // Looked up as the process looks it up, never as this one would: the
    // first name that leads to a regular file is the one it runs.
    for (const auto &tried : one.tried) {
      if (!mayBeThere(tried)) {
        continue;
      }
      auto file = procfs::openInProcess(procFolder_.get(), pid, tried);
      struct stat info {};
      if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        continue;
      }
      if (!S_ISREG(info.st_mode)) {
        continue;
      }
      // The process runs this one; it is what the process names only where
      // no link another account made leads to it (a link in /tmp to a listed
      // script where root's Python looks): that account cannot have root's or
      // a third account's process judged by what it planted. Whose content
      // speaks for whom is the caller's to judge, by the file's owner.
      if (!owner) {
        owner = userOf(pid).value_or(0);
      }
      if (!procfs::openInProcess(procFolder_.get(), pid, tried, *owner).valid()) {
        break;
      }
      // Its script or module reached through a link of its account's own, or
      // on a mount of its own namespace: where that name leads, it chose.
      if (byOwnMeans && !*byOwnMeans &&
          (one.source == process::ProgramName::Source::script ||
           one.source == process::ProgramName::Source::module)) {
        const auto mounted = procfs::statMounted(file.get());
        *byOwnMeans = !procfs::openInProcess(procFolder_.get(), pid, tried, 0).valid() ||
                      !mounted || runningFileOf(*mounted, *mounts_).onUsersMount;
      }
      if (auto found = procfs::pathOf(file);
          found && std::find(scripts.begin(), scripts.end(), *found) == scripts.end()) {
        scripts.push_back(std::move(*found));
      }
      break;
    }
  }
  return scripts;
}

LinuxProcessTable::Variables LinuxProcessTable::fileNamingVariablesOf(std::int32_t pid) const {
  const auto readFresh = [&] {
    return fileNamingEnvironment(base(procFolder_), pidFile(procFolder_, pid, "environ"));
  };
  // Where the kernel placed the environment of the image the pid runs now,
  // with the account it runs as.
  struct Image {
    std::uint64_t startedAt = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t account = 0;
    bool operator==(const Image &) const = default;
  };
  const auto imageOf = [&]() -> std::optional<Image> {
    const auto stat = procfs::readSmall(base(procFolder_), pidFile(procFolder_, pid, "stat"));
    const auto startedAt = stat ? procfs::startTimeMicros(*stat) : std::nullopt;
    if (!startedAt) {
      return std::nullopt;
    }
    Image image{*startedAt};
    for (auto [field, value] : {std::pair{50, &image.start}, std::pair{51, &image.end}}) {
      const auto text = procfs::statField(*stat, field);
      if (!text || std::from_chars(text->data(), text->data() + text->size(), *value).ptr !=
                       text->data() + text->size()) {
        return std::nullopt;
      }
    }
    // A process that asked for no random placement can run another image
    // whose environment lies just where the last one's did.
    const auto personality =
        procfs::readSmall(base(procFolder_), pidFile(procFolder_, pid, "personality"));
    unsigned long flags = 0;
    if (!personality ||
        std::from_chars(personality->data(), personality->data() + personality->size(), flags, 16)
                .ec != std::errc() ||
        (flags & ADDR_NO_RANDOMIZE) != 0) {
      return std::nullopt;
    }
    struct stat folder {};
    if (::fstatat(base(procFolder_), pidFile(procFolder_, pid, "").c_str(), &folder, 0) != 0) {
      return std::nullopt;
    }
    image.account = static_cast<std::uint32_t>(folder.st_uid);
    return image;
  };
  const auto before = placesAtRandom_ ? imageOf() : std::nullopt;
  if (!before || before->start == 0) {
    return readFresh();
  }
  {
    std::lock_guard guard(environmentsLock_);
    if (const KeptEnvironment *kept = environments_.find(pid);
        kept != nullptr && kept->startedAt == before->startedAt && kept->start == before->start &&
        kept->end == before->end) {
      return kept->variables;
    }
  }
  auto variables = readFresh();
  std::size_t bytes = 0;
  for (const auto &[name, value] : variables) {
    bytes += name.size() + value.size();
  }
  // Kept only when no other image took the pid while it was read, and
  // within what one process may hold of the table's room.
  if (bytes <= maxEnvironmentBytesKept && imageOf() == before) {
    std::lock_guard guard(environmentsLock_);
    environments_.takeReplacingOwnOldest(
        before->account, pid,
        KeptEnvironment{before->startedAt, before->start, before->end, variables});
  }
  return variables;
}

std::optional<std::uint32_t> LinuxProcessTable::userOf(std::int32_t pid) const {
  const auto status =
      procfs::readSmall(base(procFolder_), pidFile(procFolder_, pid, "status"), 16 * 1024);
  if (!status) {
    return std::nullopt;
  }
  const auto line = status->find("\nUid:");
  if (line == std::string::npos) {
    return std::nullopt;
  }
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
    if (error != std::errc() || (user && *user != id)) {
      return std::nullopt;
    }
    user = id;
    ++count;
    ids.remove_prefix(static_cast<std::size_t>(end - ids.data()));
  }
  return count == 4 ? user : std::nullopt;
}

std::optional<std::string> LinuxProcessTable::userName(std::uint32_t uid) const {
  const auto passwd = files::readFile("/etc/passwd", 4 * 1024 * 1024);
  if (!passwd) {
    return std::nullopt;
  }
  // name:password:uid:...
  const std::string_view text = *passwd;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    const auto third = second == std::string_view::npos ? second : line.find(':', second + 1);
    if (third == std::string_view::npos || first == 0) {
      continue;
    }
    std::uint32_t id = 0;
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

std::unique_ptr<ProcessHandle> LinuxProcessTable::open(std::int32_t pid) const {
  files::Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    return nullptr;
  }
  return std::make_unique<PidfdHandle>(*this, pid, std::move(pidfd));
}

} // namespace qm::platform
