#include "platform/linux/FanotifyExecWatch.h"

#include "base/files/Descriptor.h"
#include "base/log/LogLine.h"
#include "platform/linux/ProcFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// Kinds of file system that never hold a program to run.
constexpr std::array<std::string_view, 17> programlessKinds = {
    "proc",     "sysfs",   "cgroup",      "cgroup2",    "devpts", "mqueue",
    "autofs",   "debugfs", "tracefs",     "securityfs", "pstore", "bpf",
    "configfs", "fusectl", "binfmt_misc", "efivarfs",   "nsfs"};
// One read takes this much of the queue; a take reads at most `maxReads`,
// so a flood of execs never holds a scan for long: the rest waits its turn.
constexpr std::size_t eventBufferBytes = 16 * 1024;
constexpr int maxReads = 16;
constexpr std::size_t maxMountInfoBytes = 16 * 1024 * 1024;

// Mountinfo escapes a space, a tab, a newline and a backslash as three octal
// digits.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    const auto digit = [&](std::size_t i) { return field[i] >= '0' && field[i] <= '7'; };
    if (field[at] == '\\' && at + 3 < field.size() && digit(at + 1) && digit(at + 2) &&
        digit(at + 3)) {
      text.push_back(static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 +
                                       (field[at + 3] - '0')));
      at += 3;
      continue;
    }
    text.push_back(field[at]);
  }
  return text;
}

bool hasOption(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const auto comma = options.find(',');
    if (options.substr(0, comma) == wanted) {
      return true;
    }
    options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
  }
  return false;
}

bool readId(std::string_view field, std::uint64_t &id) {
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), id);
  return error == std::errc() && end == field.data() + field.size() && !field.empty();
}

std::optional<std::uint32_t> optionNumber(std::string_view options, std::string_view key) {
  while (!options.empty()) {
    const auto comma = options.find(',');
    const std::string_view option = options.substr(0, comma);
    options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
    if (option.starts_with(key)) {
      std::uint32_t value = 0;
      const auto digits = option.substr(key.size());
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        return value;
      }
    }
  }
  return std::nullopt;
}

// Marks the mount `mount` names, found by its path and proved by its id: a
// path that leads elsewhere by now marks nothing.
bool markMount(int fanotify, const FanotifyExecWatch::RunnableMount &mount) {
  // The caller reads errno of a refusal: the owner's close keeps it.
  const files::Descriptor at(::open(mount.point.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at) {
    return false;
  }
  // Only the mount's id is asked for: a file system that lets no one else
  // in still tells it.
  struct statx info {};
  if (::statx(at.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0) {
    return false;
  }
  if ((info.stx_mask & STATX_MNT_ID) == 0 || info.stx_mnt_id != mount.id) {
    errno = EXDEV;
    return false;
  }
  // The kernel marks no object a path-only descriptor holds; its link in
  // the descriptor folder leads to that very mount.
  const std::string held = "/proc/self/fd/" + std::to_string(at.get());
  return ::fanotify_mark(fanotify, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC, AT_FDCWD,
                         held.c_str()) == 0;
}

std::uint64_t ownMountNamespace() {
  struct stat info {};
  return ::stat("/proc/self/ns/mnt", &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

} // namespace

std::vector<FanotifyExecWatch::RunnableMount>
FanotifyExecWatch::runnableMounts(std::string_view mountInfo) {
  struct Line {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::string point;
    bool runnable = false;
    std::optional<std::uint32_t> owner;
  };
  std::vector<Line> lines;
  while (!mountInfo.empty()) {
    const auto newline = mountInfo.find('\n');
    std::string_view line = mountInfo.substr(0, newline);
    mountInfo.remove_prefix(newline == std::string_view::npos ? mountInfo.size() : newline + 1);
    // id parent major:minor root mount-point options [optional...] - kind
    // source super-options
    Line parsed;
    if (!readId(procfs::nextField(line), parsed.id) ||
        !readId(procfs::nextField(line), parsed.parent)) {
      continue;
    }
    procfs::nextField(line); // major:minor
    procfs::nextField(line); // root
    const std::string_view point = procfs::nextField(line);
    const std::string_view options = procfs::nextField(line);
    const auto separator = line.find(" - ");
    if (point.empty() || separator == std::string_view::npos) {
      continue;
    }
    std::string_view rest = line.substr(separator + 3);
    const std::string_view kind = procfs::nextField(rest);
    procfs::nextField(rest); // source
    const std::string_view superOptions = procfs::nextField(rest);
    parsed.point = unescaped(point);
    parsed.runnable = !hasOption(options, "noexec") &&
                      std::ranges::find(programlessKinds, kind) == programlessKinds.end();
    if ((kind == "fuse" || kind.starts_with("fuse.")) && !hasOption(superOptions, "allow_other")) {
      parsed.owner = optionNumber(superOptions, "user_id=");
    }
    lines.push_back(std::move(parsed));
  }
  std::vector<RunnableMount> mounts;
  for (const auto &line : lines) {
    // One mounted over at its own place is reached by no path: only what
    // was opened in it before, which the sweep is for.
    const bool hidden = std::ranges::any_of(lines, [&](const Line &other) {
      return other.parent == line.id && other.point == line.point;
    });
    if (line.runnable && !hidden) {
      mounts.push_back({line.id, line.point, line.owner});
    }
  }
  return mounts;
}

FanotifyExecWatch::FanotifyExecWatch(std::function<void(std::string_view)> log,
                                     std::string mountInfo)
    : log_(std::move(log)), mountInfoPath_(std::move(mountInfo)),
      fanotify_(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                O_RDONLY | O_CLOEXEC | O_LARGEFILE)),
      mountInfo_(::open(mountInfoPath_.c_str(), O_RDONLY | O_CLOEXEC)),
      mountNamespace_(ownMountNamespace()), events_(eventBufferBytes) {
  if (!fanotify_ || !mountInfo_) {
    if (log_) {
      log_("ExecWatch: the kernel refused to tell which processes run new programs (errno " +
           std::to_string(errno) + "); every process is looked at again in its turn");
    }
    return;
  }
  std::lock_guard guard(lock_);
  markMounts();
}

void FanotifyExecWatch::markMounts() {
  allMarked_ = false;
  unwatchedAccounts_.clear();
  if (!procfs::readWholeFromStart(mountInfo_.get(), maxMountInfoBytes, tableText_)) {
    return;
  }
  bool all = true;
  // A mark stays with its mount, so marking one again changes nothing. A
  // mount that went meanwhile changes the table again, and all are marked
  // anew then.
  for (const auto &mount : runnableMounts(tableText_)) {
    if (markMount(fanotify_.get(), mount)) {
      continue;
    }
    const int error = errno;
    if (mount.owner) {
      unwatchedAccounts_.push_back(*mount.owner);
    } else {
      all = false;
    }
    if (log_ && refusedLogged_.insert(mount.point).second) {
      log_("ExecWatch: cannot watch what runs from " + log::escapeOutside(mount.point) +
           " (errno " + std::to_string(error) + "); " +
           (mount.owner ? "its owner's processes are" : "every process is") +
           " looked at again in quick turns");
    }
  }
  std::ranges::sort(unwatchedAccounts_);
  unwatchedAccounts_.erase(std::unique(unwatchedAccounts_.begin(), unwatchedAccounts_.end()),
                           unwatchedAccounts_.end());
  allMarked_ = all;
}

bool FanotifyExecWatch::mountsChanged() {
  // The kernel flags the open table when a mount comes or goes.
  pollfd table{mountInfo_.get(), POLLPRI, 0};
  return ::poll(&table, 1, 0) > 0 && (table.revents & (POLLPRI | POLLERR)) != 0;
}

ExecWatch::Execs FanotifyExecWatch::takeExecs() {
  Execs execs;
  std::lock_guard guard(lock_);
  if (!fanotify_ || !mountInfo_) {
    execs.told = Told::nothing;
    return execs;
  }
  bool gaps = false;
  if (mountsChanged()) {
    // A program may have run from a new mount before its mark.
    markMounts();
    gaps = true;
  }
  const std::int32_t self = ::getpid();
  for (int read = 0; read < maxReads; ++read) {
    const ssize_t got = ::read(fanotify_.get(), events_.data(), events_.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // Out of descriptors or memory, the kernel drops the event it could
      // not hand over.
      gaps = gaps || errno != EAGAIN;
      break;
    }
    if (got == 0) {
      break;
    }
    ssize_t left = got;
    for (auto *event = reinterpret_cast<fanotify_event_metadata *>(events_.data());
         FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      // Only the pid is read: the file the event holds is closed unread.
      const files::Descriptor eventFile(event->fd);
      if ((event->mask & FAN_Q_OVERFLOW) != 0) {
        gaps = true;
      }
      // A process outside this pid namespace shows as 0: none this one sees.
      if (event->pid > 0 && event->pid != self) {
        execs.pids.push_back(event->pid);
      }
    }
  }
  std::ranges::sort(execs.pids);
  execs.pids.erase(std::unique(execs.pids.begin(), execs.pids.end()), execs.pids.end());
  execs.told = !allMarked_ ? Told::nothing : gaps ? Told::withGaps : Told::every;
  execs.unwatchedAccounts = unwatchedAccounts_;
  return execs;
}

} // namespace qm::platform
