#pragma once

#include "platform/FileSample.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::platform {

// One process held open for signalling. The handle keeps naming the process
// it was opened on even after that process exits and its pid is reused, so a
// start time read through it and a signal sent through it concern one process.
class ProcessHandle {
public:
  virtual ~ProcessHandle() = default;
  // The start time of the process the pid names now (see ProcessTable).
  virtual std::optional<std::uint64_t> startTimeMicros() const = 0;
  // 0 on success, otherwise the errno of the failure.
  virtual int sendSignal(int signal) = 0;
};

// The file a process runs, as the open file reports it: it stays true however
// the path is hidden (a mount in another namespace, a memfd, a path too long
// to read). Its change time counts for no equality: a program's file cannot
// be written while it runs, so a change of its mode or owner alone does not
// change what it runs.
struct RunningFile {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::uint32_t ownerUid = 0;
  // On a mount the daemon's own mount namespace lacks (an overlay or a tmpfs
  // a user made in a namespace of their own), where any owner can be shown.
  bool onUsersMount = false;
  // Its status-change time: a file mapped executable can still be written,
  // and whoever writes it can set its modification time back, never this.
  // What is known of a file's content is kept by it; it is no part of which
  // file runs (below), so a file whose mode keeps changing is still read.
  std::int64_t ctimeNs = 0;

  // A user's file: one a user owns, or one on a user's mount whoever it says
  // owns it. Only such a file is judged by its content: a file root owns on
  // the system's own mounts was installed by an administrator.
  bool isUsers() const { return ownerUid != 0 || onUsersMount; }

  bool operator==(const RunningFile &other) const {
    return sameFileAs(other) && mtimeNs == other.mtimeNs;
  }
  // The same file, of the same size and owner, whatever its times say: a
  // touch moves them, and what it holds is told by reading it.
  bool sameFileAs(const RunningFile &other) const {
    return dev == other.dev && ino == other.ino && size == other.size &&
           ownerUid == other.ownerUid && onUsersMount == other.onUsersMount;
  }
};

// What an interpreter process shows of how it was started, read as the
// kernel gives it: which of the files it names it runs is the caller's to
// judge.
struct InterpreterFacts {
  // Its program's path: the loader's program where the system's dynamic
  // loader runs it.
  std::string program;
  // The name it was invoked under: its first argument, or the one the
  // loader hands it (its program's path where it has none).
  std::string invokedAs;
  // Its own arguments, after that name (and after the loader's own).
  std::vector<std::string> words;
  // What its standard input is, the file it leads to: a terminal's device,
  // a regular file, anything else (a pipe, a socket), or unknown.
  enum class Input { unknown, characterDevice, regularFile, other };
  Input standardInput = Input::unknown;

  bool operator==(const InterpreterFacts &) const = default;
};

// A file a name leads to for a process, looked up as that process looks it
// up (its working folder, its root, its own descriptors).
struct FileInProcess {
  // The path of the file reached, as the caller sees it; nullopt when it
  // has none (deleted).
  std::optional<std::string> path;
  bool regular = false;
  // The owner of each link the name passed through, in order.
  std::vector<std::uint32_t> linkOwners = {};
  // Its first bytes are an ELF header's, which the kernel loads: read only
  // where asked.
  bool elf = false;

  bool operator==(const FileInProcess &) const = default;
};

// What a process runs: the path text the policy's path rules and the log
// use (empty when it cannot be read), and the file itself when it could be
// opened. A program started through the system's dynamic loader is the
// program the loader runs. A process runs every file it maps executable,
// however it got there (a loader's operand spelt as a descriptor, a loader
// of the user's own): `mapped` holds every such regular file but `file`, the
// shared libraries among them, for rules that judge files rather than paths.
struct RunningProgram {
  std::string path;
  std::optional<RunningFile> file;
  std::vector<RunningFile> mapped = {};
  // The fingerprint of the mappings `mapped` was read from (as
  // ProcessTable::mappedSignature gives it), where the table tells one. It
  // names this process's places, not what it runs: no part of equality.
  std::optional<std::uint64_t> mappedSignature = std::nullopt;

  bool operator==(const RunningProgram &other) const {
    return path == other.path && file == other.file && mapped == other.mapped;
  }
};

// One entry of the process table: a pid and a hint of which process it names.
// The hint changes whenever the pid comes to name another process, and may
// change when it does not; 0 when the table gives no hint.
struct ListedProcess {
  std::int32_t pid = 0;
  std::uint64_t incarnation = 0;

  bool operator==(const ListedProcess &) const = default;
};

// The machine's process table, as seen from the calling process.
class ProcessTable {
public:
  virtual ~ProcessTable() = default;

  // Every positive pid, in the table's order.
  virtual std::vector<std::int32_t> pids() const = 0;
  // The same, each with its hint; as cheap as `pids`.
  virtual std::vector<ListedProcess> listing() const {
    std::vector<ListedProcess> listed;
    for (const std::int32_t pid : pids()) {
      listed.push_back({pid, 0});
    }
    return listed;
  }
  // The pid handed out last in the caller's pid namespace, to a process or a
  // thread; nullopt when the table cannot tell. While it reads the same, no
  // process has been started (short of the whole pid space wrapping round),
  // so a listing taken before is still complete.
  virtual std::optional<std::int64_t> newestPid() const { return std::nullopt; }
  // What a pid names now: a thread of the calling process, nothing any more,
  // or anything else (a process, another process's thread, or unknown).
  enum class PidUse { ownThread, gone, other };
  virtual PidUse pidUse(std::int32_t) const { return PidUse::other; }
  // The process's start time in microseconds since boot; a value that stays
  // the same for one process and differs for a later process on the same
  // pid. nullopt when it cannot be read (the process has gone).
  virtual std::optional<std::uint64_t> startTimeMicros(std::int32_t pid) const = 0;
  // The executable's path as raw bytes; nullopt for kernel threads and when
  // it cannot be read.
  virtual std::optional<std::string> executablePath(std::int32_t pid) const = 0;
  // What the process runs; nullopt for kernel threads and processes that have
  // gone. The default knows only the path.
  virtual std::optional<RunningProgram> runningProgram(std::int32_t pid) const {
    auto path = executablePath(pid);
    if (!path) {
      return std::nullopt;
    }
    return RunningProgram{std::move(*path), std::nullopt};
  }
  // The same without `mapped` (left empty), which costs a read of the
  // process's whole memory map: for a process whose program is known to be
  // unchanged. A loader's program is still found.
  virtual std::optional<RunningProgram> runningProgramWithoutMapped(std::int32_t pid) const {
    return runningProgram(pid);
  }
  // The file of the process's executable itself (a loader's own file, not
  // its program's), as cheap as one stat; nullopt when unknown.
  virtual std::optional<RunningFile> executableFile(std::int32_t pid) const {
    (void)pid;
    return std::nullopt;
  }
  // A fingerprint of where and which files the process maps executable,
  // equal while none of those mappings came or went, and cheap beside
  // reading them (no file is looked at); nullopt when the table cannot tell.
  virtual std::optional<std::uint64_t> mappedSignature(std::int32_t pid) const {
    (void)pid;
    return std::nullopt;
  }
  // What the kernel counts of the process's mappings (their sizes, all and
  // executable) as one number: it moves whenever a mapping is made, dropped
  // or made executable, though not when one is swapped for another of the
  // same sizes, which only `mappedSignature` sees. Cheaper still than that;
  // nullopt when the table cannot tell.
  virtual std::optional<std::uint64_t> mappedSizes(std::int32_t pid) const {
    (void)pid;
    return std::nullopt;
  }
  // The mount namespace the process runs in (its namespace file's inode, as
  // ExecWatch names one); nullopt when it cannot be read.
  virtual std::optional<std::uint64_t> mountNamespace(std::int32_t pid) const {
    (void)pid;
    return std::nullopt;
  }
  // The lower-case hexadecimal SHA-256 of the file the process runs, read
  // through that file, only while it is still `expected` before and after;
  // nullopt otherwise.
  virtual std::optional<std::string> runningFileSha256(std::int32_t pid,
                                                       const RunningFile &expected) const {
    (void)pid;
    (void)expected;
    return std::nullopt;
  }
  // What one turn of content reading learns of files the process runs, one
  // entry for each of `files`, in order: the file's sample (nullopt where it
  // could not be read as that file) and its SHA-256 where `digestWanted`,
  // asked after the sample, wants it. A file is read as the same file
  // whatever its times (sameFileAs), and what was read is given with the
  // change time the file had as the read began; a read during which the file
  // may have been written gives nothing. The files are found once for the
  // lot. `sampleRead` makes the sample of each, reading the open file's
  // bytes at the offsets it asks for: which pages it draws is the caller's.
  // The default knows no samples and asks for each digest.
  struct FileContent {
    std::optional<FileSample> sample;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> ctimeNs = std::nullopt;
  };
  using DigestWanted = std::function<bool(const RunningFile &, const std::optional<FileSample> &)>;
  using SampleRead = std::function<std::optional<FileSample>(const RunningFile &, const ReadAt &)>;
  virtual std::vector<FileContent> readRunningFiles(std::int32_t pid,
                                                    const std::vector<RunningFile> &files,
                                                    const SampleRead &sampleRead,
                                                    const DigestWanted &digestWanted) const {
    (void)sampleRead;
    std::vector<FileContent> read;
    for (const auto &file : files) {
      FileContent content;
      if (digestWanted(file, std::nullopt)) {
        content.sha256 = runningFileSha256(pid, file);
        content.ctimeNs = file.ctimeNs;
      }
      read.push_back(std::move(content));
    }
    return read;
  }
  // How an interpreter process was started (InterpreterFacts); nullopt
  // for a kernel thread, a process gone or one that cannot be read.
  virtual std::optional<InterpreterFacts> interpreterFacts(std::int32_t pid) const {
    (void)pid;
    return std::nullopt;
  }
  // The values the process's environment gives the variables that name
  // files an interpreter runs (PYTHONPATH, BASH_ENV, PWD, HOME...), and no
  // others.
  using Variables = std::map<std::string, std::string, std::less<>>;
  virtual Variables fileNamingVariables(std::int32_t pid) const {
    (void)pid;
    return {};
  }
  // The file `name` leads to for the process, links followed; nullopt when
  // it leads nowhere. `headWanted`: its first bytes are read (`elf`).
  virtual std::optional<FileInProcess> fileInProcess(std::int32_t pid, std::string_view name,
                                                     bool headWanted) const {
    (void)pid;
    (void)name;
    (void)headWanted;
    return std::nullopt;
  }
  // Whether `folder` leads anywhere for the process.
  virtual bool folderInProcess(std::int32_t pid, std::string_view folder) const {
    (void)pid;
    (void)folder;
    return true;
  }
  // The user the process runs as: its real, effective, saved and file-system
  // user ids when all four are one; nullopt when they differ (a set-user-id
  // program) or cannot be read.
  virtual std::optional<std::uint32_t> userOf(std::int32_t pid) const {
    (void)pid;
    return std::nullopt;
  }
  // The name of the user `uid` in the local password file, for a log line;
  // nullopt when it has none. Never asks a name service, which may stall.
  virtual std::optional<std::string> userName(std::uint32_t uid) const {
    (void)uid;
    return std::nullopt;
  }
  // The process group of `pid`; nullopt when the process has gone.
  virtual std::optional<std::int32_t> processGroup(std::int32_t pid) const = 0;
  virtual std::int32_t selfPid() const = 0;
  virtual std::int32_t selfProcessGroup() const = 0;
  // nullopt when the process has gone (or cannot be opened).
  virtual std::unique_ptr<ProcessHandle> open(std::int32_t pid) const = 0;
};

} // namespace qm::platform
