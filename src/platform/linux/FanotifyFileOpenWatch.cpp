#include "platform/linux/FanotifyFileOpenWatch.h"

#include "base/files/Descriptor.h"
#include "platform/linux/ProcFile.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace qm::platform {

namespace {

constexpr std::uint64_t watchedOpens = FAN_OPEN | FAN_OPEN_EXEC;
// Reads of the queue per call, some 2,000 events: the rest wait in the
// kernel's queue for the next call. Each event costs its descriptors and
// each opener a look: one account's flood of opens, which fills the queue
// (16,384 events) as fast as it is read, would otherwise hold every scan up
// by all of it, and another account's kill with it.
constexpr int maxReads = 4;

std::optional<std::pair<std::uint64_t, std::uint64_t>> fileAt(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino)};
}

files::Descriptor pidfdOf(const fanotify_event_metadata &event) {
  std::size_t at = event.metadata_len;
  while (at + sizeof(fanotify_event_info_header) <= event.event_len) {
    fanotify_event_info_header header{};
    std::memcpy(&header, reinterpret_cast<const char *>(&event) + at, sizeof header);
    if (header.len < sizeof header || at + header.len > event.event_len) {
      break;
    }
    if (header.info_type == FAN_EVENT_INFO_TYPE_PIDFD &&
        header.len >= sizeof(fanotify_event_info_pidfd)) {
      fanotify_event_info_pidfd info{};
      std::memcpy(&info, reinterpret_cast<const char *>(&event) + at, sizeof info);
      return files::Descriptor(info.pidfd);
    }
    at += header.len;
  }
  return {};
}

} // namespace

FanotifyFileOpenWatch::FanotifyFileOpenWatch(std::function<void(std::string_view)> log,
                                             std::function<double()> now)
    : log_(std::move(log)),
      fanotify_(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_PIDFD,
                                O_RDONLY | O_CLOEXEC)),
      procFolder_(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC)),
      now_(now ? std::move(now) : [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }) {
  if (!fanotify_ && log_) {
    log_("FileOpenWatch: the kernel refused to tell who opens listed files (errno " +
         std::to_string(errno) + "); they are known by their paths and content only");
  }
}

void FanotifyFileOpenWatch::watch(const std::set<std::string> &paths) {
  if (!fanotify_) {
    return;
  }
  std::lock_guard guard(lock_);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> now;
  for (const auto &path : paths) {
    if (const auto file = fileAt(path)) {
      now.emplace(path, *file);
    }
  }
  if (now == marked_) {
    return;
  }
  // Marks stay on their files whatever their paths come to lead to: start
  // afresh whenever any path leads elsewhere.
  ::fanotify_mark(fanotify_.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  marked_.clear();
  for (const auto &[path, file] : now) {
    if (::fanotify_mark(fanotify_.get(), FAN_MARK_ADD, watchedOpens, AT_FDCWD, path.c_str()) == 0) {
      marked_.emplace(path, file);
    }
  }
}

std::vector<FileOpened> FanotifyFileOpenWatch::takeOpened() {
  std::vector<FileOpened> opened;
  if (!fanotify_) {
    return opened;
  }
  std::lock_guard guard(lock_);
  const std::int32_t self = ::getpid();
  // Each opener's start time and owner, read once for all its opens in this
  // take: a process that opens many files costs one look, not one each.
  // None where it had gone.
  struct Opener {
    std::uint64_t startedAt = 0;
    std::uint32_t uid = 0;
  };
  std::unordered_map<std::int32_t, std::optional<Opener>> openers;
  alignas(fanotify_event_metadata) char buffer[16 * 1024];
  for (int read = 0; read < maxReads; ++read) {
    const ssize_t got = ::read(fanotify_.get(), buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    ssize_t left = got;
    for (auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
         FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      // Both closed when the event is handled, the pidfd first.
      const files::Descriptor eventFile(event->fd);
      const files::Descriptor pidfd = pidfdOf(*event);
      if ((event->mask & FAN_Q_OVERFLOW) != 0) {
        ++lostUntaken_;
        ++lostUnlogged_;
        ++lostInAll_;
      }
      struct stat file {};
      const bool ours = eventFile && ::fstat(eventFile.get(), &file) == 0;
      if (ours && event->pid > 0 && event->pid != self && pidfd) {
        auto known = openers.find(event->pid);
        if (known == openers.end()) {
          const std::string pid = std::to_string(event->pid);
          const auto stat = procfs::readSmall(procFolder_.get(), pid + "/stat");
          const auto started = stat ? procfs::startTimeMicros(*stat) : std::nullopt;
          struct stat owner {};
          std::optional<Opener> opener;
          // Read while the pidfd's process lives: then they are its.
          if (started && ::fstatat(procFolder_.get(), pid.c_str(), &owner, 0) == 0 &&
              ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0) {
            opener = Opener{*started, static_cast<std::uint32_t>(owner.st_uid)};
          }
          known = openers.emplace(event->pid, opener).first;
        }
        if (known->second) {
          opened.push_back(FileOpened{event->pid, known->second->startedAt, known->second->uid,
                                      static_cast<std::uint64_t>(file.st_dev),
                                      static_cast<std::uint64_t>(file.st_ino),
                                      (event->mask & FAN_OPEN_EXEC) != 0});
        }
      }
    }
  }
  reportLost();
  return opened;
}

std::uint64_t FanotifyFileOpenWatch::takeLost() {
  std::lock_guard guard(lock_);
  return std::exchange(lostUntaken_, 0);
}

void FanotifyFileOpenWatch::reportLost() {
  if (lostUnlogged_ == 0 || !log_) {
    return;
  }
  const double now = now_();
  if (lostLoggedAt_ && now - *lostLoggedAt_ < lostLineEverySeconds) {
    return;
  }
  lostLoggedAt_ = now;
  log_("FileOpenWatch: the kernel dropped opens of listed files " + std::to_string(lostUnlogged_) +
       " time(s) since the last such line (" + std::to_string(lostInAll_) +
       " in all); every script interpreter has what it runs looked up afresh, in turns by account");
  lostUnlogged_ = 0;
}

} // namespace qm::platform
