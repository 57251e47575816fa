#include "platform/linux/FanotifyExecWatch.h"

#include "base/log/LogLine.h"
#include "platform/linux/ProcFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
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

std::uint64_t ownMountNamespace() {
  struct stat info {};
  return ::stat("/proc/self/ns/mnt", &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

} // namespace

std::vector<std::string> FanotifyExecWatch::runnableMountPoints(std::string_view mountInfo) {
  std::vector<std::string> points;
  while (!mountInfo.empty()) {
    const auto newline = mountInfo.find('\n');
    std::string_view line = mountInfo.substr(0, newline);
    mountInfo.remove_prefix(newline == std::string_view::npos ? mountInfo.size() : newline + 1);
    // id parent major:minor root mount-point options [optional...] - kind ...
    for (int skipped = 0; skipped < 4; ++skipped) {
      procfs::nextField(line);
    }
    const std::string_view point = procfs::nextField(line);
    const std::string_view options = procfs::nextField(line);
    const auto separator = line.find(" - ");
    if (point.empty() || separator == std::string_view::npos) {
      continue;
    }
    std::string_view rest = line.substr(separator + 3);
    const std::string_view kind = procfs::nextField(rest);
    if (hasOption(options, "noexec") ||
        std::ranges::find(programlessKinds, kind) != programlessKinds.end()) {
      continue;
    }
    points.push_back(unescaped(point));
  }
  return points;
}

FanotifyExecWatch::FanotifyExecWatch(std::function<void(std::string_view)> log,
                                     std::string mountInfo)
    : log_(std::move(log)), mountInfoPath_(std::move(mountInfo)),
      fanotify_(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                O_RDONLY | O_CLOEXEC | O_LARGEFILE)),
      mountInfo_(::open(mountInfoPath_.c_str(), O_RDONLY | O_CLOEXEC)),
      mountNamespace_(ownMountNamespace()), events_(eventBufferBytes) {
  if (fanotify_ < 0 || mountInfo_ < 0) {
    if (log_) {
      log_("ExecWatch: the kernel refused to tell which processes run new programs (errno " +
           std::to_string(errno) + "); every process is looked at again in its turn");
    }
    return;
  }
  std::lock_guard guard(lock_);
  allMarked_ = markMounts();
}

FanotifyExecWatch::~FanotifyExecWatch() {
  for (const int fd : {fanotify_, mountInfo_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool FanotifyExecWatch::markMounts() {
  tableText_.clear();
  char buffer[16384];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(mountInfo_, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 || static_cast<std::size_t>(got) > maxMountInfoBytes - tableText_.size()) {
      return false;
    }
    if (got == 0) {
      break;
    }
    tableText_.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  bool all = true;
  // A mark stays with its mount, so marking one again changes nothing.
  for (const auto &point : runnableMountPoints(tableText_)) {
    if (::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC, AT_FDCWD,
                        point.c_str()) == 0) {
      continue;
    }
    const int error = errno;
    // A mount that went between the read and the mark holds nothing to run.
    if (error == ENOENT) {
      continue;
    }
    all = false;
    if (log_ && refusedLogged_.insert(point).second) {
      log_("ExecWatch: cannot watch what runs from " + log::escapeOutside(point) + " (errno " +
           std::to_string(error) + "); every process is looked at again in its turn");
    }
  }
  return all;
}

bool FanotifyExecWatch::mountsChanged() {
  // The kernel flags the open table when a mount comes or goes.
  pollfd table{mountInfo_, POLLPRI, 0};
  return ::poll(&table, 1, 0) > 0 && (table.revents & (POLLPRI | POLLERR)) != 0;
}

ExecWatch::Execs FanotifyExecWatch::takeExecs() {
  Execs execs;
  std::lock_guard guard(lock_);
  if (fanotify_ < 0 || mountInfo_ < 0) {
    execs.told = Told::nothing;
    return execs;
  }
  bool gaps = false;
  if (mountsChanged()) {
    // A program may have run from a new mount before its mark.
    allMarked_ = markMounts();
    gaps = true;
  }
  const std::int32_t self = ::getpid();
  for (int read = 0; read < maxReads; ++read) {
    const ssize_t got = ::read(fanotify_, events_.data(), events_.size());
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
      if ((event->mask & FAN_Q_OVERFLOW) != 0) {
        gaps = true;
      }
      // A process outside this pid namespace shows as 0: none this one sees.
      if (event->pid > 0 && event->pid != self) {
        execs.pids.push_back(event->pid);
      }
      if (event->fd >= 0) {
        ::close(event->fd);
      }
    }
  }
  std::ranges::sort(execs.pids);
  execs.pids.erase(std::unique(execs.pids.begin(), execs.pids.end()), execs.pids.end());
  execs.told = !allMarked_ ? Told::nothing : gaps ? Told::withGaps : Told::every;
  return execs;
}

} // namespace qm::platform
