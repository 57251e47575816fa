// The scripts an interpreter process runs, and the files its own arguments
// name, read as the interpreter reads its arguments, environment and
// standard input. What it opens is never read here: an open is no run.
#include "platform/linux/LinuxProcessTable.h"

#include "base/files/Descriptor.h"
#include "base/process/ScriptInterpreter.h"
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

bool LinuxProcessTable::interpreterArguments(std::int32_t pid, std::string_view interpreter,
                                             InterpreterArguments &read) const {
  auto arguments = procfs::readSmall(procAt(), pidFile(pid, "cmdline"), 64 * 1024);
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
  read.interpreter = interpreter.empty() ? path.substr(path.rfind('/') + 1) : interpreter;
  if (!process::isScriptInterpreter(read.interpreter)) {
    return false;
  }
  std::string_view given = read.arguments;
  // The name it was invoked under, which some interpreters go by (bash run
  // as sh): its first argument, or the one the loader hands it.
  std::optional<std::string_view> invokedAs;
  const auto own = executableFile(pid);
  if (program->file && !own) {
    return false;
  }
  if (program->file && *program->file != *own) {
    const auto handed = dynamicLoader::programArguments(given);
    invokedAs = dynamicLoader::programInvokedAs(given);
    if (!handed || !invokedAs) {
      return false;
    }
    given = *handed;
  }
  for (std::size_t start = 0; start < given.size();) {
    auto end = given.find('\0', start);
    if (end == std::string::npos) {
      end = given.size();
    }
    read.words.push_back(given.substr(start, end - start));
    start = end + 1;
  }
  if (!invokedAs && !read.words.empty()) {
    invokedAs = read.words.front();
    read.words.erase(read.words.begin());
  }
  read.invokedAs = invokedAs.value_or(path);
  return true;
}

std::vector<std::string> LinuxProcessTable::scriptsRun(std::int32_t pid,
                                                      const ScriptsAsked &asked) const {
  std::vector<std::string> scripts;
  InterpreterArguments read;
  if (!interpreterArguments(pid, asked.interpreter, read)) {
    return scripts;
  }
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
  auto named = process::programsNamed(interpreter, invokedAs, words, environment, terminal);
  // Each file its own arguments name, after what it runs, as it names them.
  if (asked.arguments) {
    for (const auto word : process::argumentWords(words)) {
      named.push_back({process::ProgramName::Source::argument, {std::string(word)}});
    }
  }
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
      // A program the kernel loads (ELF) that an interpreter is handed is
      // no script it runs: it runs only in a process that execs it.
      if (one.source == process::ProgramName::Source::argument) {
        // Reopened to read: the file is held as a path. It is regular, so
        // the open cannot block.
        const files::Descriptor readable(
            ::openat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(file.get())).c_str(),
                     O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        char magic[4] = {};
        if (readable && ::pread(readable.get(), magic, sizeof magic, 0) == 4 &&
            std::memcmp(magic, "\x7f" "ELF", 4) == 0) {
          break;
        }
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
