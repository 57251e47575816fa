// What an interpreter process shows of how it was started: its own words,
// its standard input, the variables of its environment that name files, and
// the files names lead to as it looks them up. Which of them it runs is
// judged by the caller.
#include "platform/linux/LinuxProcessTable.h"

#include "base/files/Descriptor.h"
#include "platform/linux/PathInProcess.h"
#include "platform/linux/ProcFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/personality.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::platform {

namespace {

// What is read of a process's environment for the names of files it runs:
// all the kernel lets a process start with.
constexpr std::size_t maxEnvironBytes = 8 * 1024 * 1024;
// The variables that name files an interpreter runs.
constexpr std::array<std::string_view, 11> fileNamingVariables = {"PYTHONPATH",
                                                                  "PYTHONSAFEPATH",
                                                                  "PYTHONSTARTUP",
                                                                  "PYTHONUSERBASE",
                                                                  "PYTHONNOUSERSITE",
                                                                  "HOME",
                                                                  "PWD",
                                                                  "BASH_ENV",
                                                                  "ENV",
                                                                  "POSIXLY_CORRECT",
                                                                  "SHELL"};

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

} // namespace

std::optional<InterpreterFacts> LinuxProcessTable::interpreterFacts(std::int32_t pid) const {
  const auto arguments = procfs::readSmall(procAt(), pidFile(pid, "cmdline"), 64 * 1024);
  if (!arguments) {
    return std::nullopt;
  }
  // Started through the dynamic loader, the program is the loader's, and
  // its arguments are those after the loader's own. Only its program's
  // path and file matter here, not what else it maps.
  auto program = runningProgramWithoutMapped(pid);
  if (!program || program->path.empty()) {
    return std::nullopt;
  }
  InterpreterFacts facts;
  facts.program = std::move(program->path);
  std::string_view given = *arguments;
  std::optional<std::string_view> invokedAs;
  const auto own = executableFile(pid);
  if (program->file && !own) {
    return std::nullopt;
  }
  if (program->file && *program->file != *own) {
    const auto handed = dynamicLoader::programArguments(given);
    invokedAs = dynamicLoader::programInvokedAs(given);
    if (!handed || !invokedAs) {
      return std::nullopt;
    }
    given = *handed;
  }
  for (std::size_t start = 0; start < given.size();) {
    auto end = given.find('\0', start);
    if (end == std::string::npos) {
      end = given.size();
    }
    facts.words.emplace_back(given.substr(start, end - start));
    start = end + 1;
  }
  if (!invokedAs && !facts.words.empty()) {
    facts.invokedAs = std::move(facts.words.front());
    facts.words.erase(facts.words.begin());
  } else {
    facts.invokedAs = std::string(invokedAs.value_or(facts.program));
  }
  struct stat input {};
  if (::fstatat(procFolder_.get(), (std::to_string(pid) + "/fd/0").c_str(), &input, 0) == 0) {
    facts.standardInput = S_ISCHR(input.st_mode)   ? InterpreterFacts::Input::characterDevice
                          : S_ISREG(input.st_mode) ? InterpreterFacts::Input::regularFile
                                                   : InterpreterFacts::Input::other;
  }
  return facts;
}

std::optional<FileInProcess> LinuxProcessTable::fileInProcess(std::int32_t pid,
                                                              std::string_view name,
                                                              bool headWanted) const {
  FileInProcess found;
  auto file = procfs::openInProcess(procFolder_.get(), pid, name, &found.linkOwners);
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0) {
    return std::nullopt;
  }
  found.regular = S_ISREG(info.st_mode);
  if (found.regular && headWanted) {
    // Reopened to read: the file is held as a path. It is regular, so the
    // open cannot block.
    const files::Descriptor readable(
        ::openat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(file.get())).c_str(),
                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    char magic[4] = {};
    found.elf = readable && ::pread(readable.get(), magic, sizeof magic, 0) == 4 &&
                std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  }
  if (found.regular) {
    found.path = procfs::pathOf(file);
  }
  return found;
}

bool LinuxProcessTable::folderInProcess(std::int32_t pid, std::string_view folder) const {
  return procfs::openInProcess(procFolder_.get(), pid, folder).valid();
}

LinuxProcessTable::Variables LinuxProcessTable::fileNamingVariables(std::int32_t pid) const {
  const auto readFresh = [&] { return fileNamingEnvironment(procAt(), pidFile(pid, "environ")); };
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
    const auto stat = procfs::readSmall(procAt(), pidFile(pid, "stat"));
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
    const auto personality = procfs::readSmall(procAt(), pidFile(pid, "personality"));
    unsigned long flags = 0;
    if (!personality ||
        std::from_chars(personality->data(), personality->data() + personality->size(), flags, 16)
                .ec != std::errc() ||
        (flags & ADDR_NO_RANDOMIZE) != 0) {
      return std::nullopt;
    }
    struct stat folder {};
    if (::fstatat(procAt(), pidFile(pid, "").c_str(), &folder, 0) != 0) {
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

} // namespace qm::platform
