/*
 * Sets inotify watches and turns what they report into callbacks made on a thread of their own.
 * Both watch calls set their watches first and then hand the descriptor to a subscription, which
 * adds an eventfd for stopping and starts the reading thread. That thread sleeps in poll, drains
 * the queue and passes on the OR of the masks it read. Destroying the subscription writes the
 * eventfd and joins the thread, so it must not happen inside the callback.
 */
#include "platform/linux/InotifyFileWatch.h"

#include "base/dispatch/ThreadStart.h"
#include "base/files/Descriptor.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qm::platform {
namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                  IN_MOVE_SELF;
// One directory's entries and the directory itself; unmount, overflow and
// ignored come without asking.
constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Reads the descriptor on its own thread and hands each batch's events, as
// one mask, to the callback.
class InotifySubscription final : public FileWatch::Subscription {
public:
  InotifySubscription(files::Descriptor inotifyFD, files::Descriptor stopFD)
      : inotifyFD_(std::move(inotifyFD)), stopFD_(std::move(stopFD)) {}

  // False when the machine refused the thread: there is no watch then, and
  // the caller's next check of the folder tries again.
  bool start(std::function<void(std::uint32_t)> onBatch) {
    // The thread uses this object through `this`, so the object must not move while it runs; the
    // callback lives in the thread's own closure.
    auto thread = dispatch::threads::start([this, onBatch = std::move(onBatch)] { run(onBatch); });
    if (!thread) {
      return false;
    }
    thread_ = std::move(*thread);
    return true;
  }

  ~InotifySubscription() override {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so once written it stays readable: a stop requested while the
    // callback is running is still seen at the next poll.
    while (::write(stopFD_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Not joinable when start() was refused. Otherwise the join comes before the members go, so
    // run() never polls a closed descriptor and no callback runs after destruction.
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  void run(const std::function<void(std::uint32_t)> &onBatch) {
    std::array<pollfd, 2> fds{{{inotifyFD_.get(), POLLIN, 0}, {stopFD_.get(), POLLIN, 0}}};
    // A read fails when the next event doesn't fit. The longest takes a 16-byte header and a name
    // of 255 bytes with its terminator, 272 in all.
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Tested before the events: once a stop is asked for, whatever is still queued is dropped.
      if (fds[1].revents != 0) {
        return;
      }
      bool changed = false;
      std::uint32_t mask = 0;
      // Reads until the queue is empty, so a burst costs one callback. This needs the descriptor
      // to be nonblocking: a blocking read would wait here, where a stop goes unseen.
      for (;;) {
        const ssize_t n = ::read(inotifyFD_.get(), buffer.data(), buffer.size());
        if (n > 0) {
          changed = true;
          mask |= masksIn(buffer.data(), static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) {
          continue;
        }
        break;
      }
      if (changed) {
        onBatch(mask);
      }
    }
  }

  // Records vary in length: with a `len` of 16, the next header starts 32 bytes on. The watch
  // descriptor is ignored, so a batch doesn't tell which directory changed.
  static std::uint32_t masksIn(const char *bytes, std::size_t size) {
    std::uint32_t mask = 0;
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= size) {
      inotify_event event{};
      std::memcpy(&event, bytes + offset, sizeof event);
      mask |= event.mask;
      offset += sizeof(inotify_event) + event.len;
    }
    return mask;
  }

  files::Descriptor inotifyFD_;
  files::Descriptor stopFD_;
  std::thread thread_;
};

std::unique_ptr<FileWatch::Subscription> subscribe(files::Descriptor inotifyFD,
                                                   std::function<void(std::uint32_t)> onBatch) {
  files::Descriptor stopFD(::eventfd(0, EFD_CLOEXEC));
  if (!stopFD) {
    return nullptr;
  }
  auto subscription =
      std::make_unique<InotifySubscription>(std::move(inotifyFD), std::move(stopFD));
  // On refusal the subscription is destroyed here, which closes both descriptors and ends the
  // watches with them.
  if (!subscription->start(std::move(onBatch))) {
    return nullptr;
  }
  return subscription;
}

} // namespace

// Bits without a counterpart, such as IN_ATTRIB, are dropped, so the result can be 0.
FileWatch::Events InotifyFileWatch::eventsOf(std::uint32_t inotifyMask) {
  Events events = 0;
  if ((inotifyMask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
    events |= entriesChanged;
  }
  if ((inotifyMask & IN_DELETE_SELF) != 0) {
    events |= deleted;
  }
  if ((inotifyMask & IN_MOVE_SELF) != 0) {
    events |= moved;
  }
  if ((inotifyMask & IN_UNMOUNT) != 0) {
    events |= unmounted;
  }
  if ((inotifyMask & IN_Q_OVERFLOW) != 0) {
    events |= overflowed;
  }
  if ((inotifyMask & IN_IGNORED) != 0) {
    events |= ignored;
  }
  return events;
}

std::unique_ptr<FileWatch::Subscription>
InotifyFileWatch::watchDirectories(const std::vector<std::string> &directories,
                                   std::function<void()> onChange) {
  files::Descriptor inotifyFD(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotifyFD) {
    return nullptr;
  }
  bool watching = false;
  for (const auto &directory : directories) {
    // Directories that can't be watched are skipped; one success is enough. An empty list gives no
    // subscription.
    if (::inotify_add_watch(inotifyFD.get(), directory.c_str(), kEvents | IN_ONLYDIR) >= 0) {
      watching = true;
    }
  }
  if (!watching) {
    return nullptr;
  }
  return subscribe(std::move(inotifyFD),
                   [onChange = std::move(onChange)](std::uint32_t) { onChange(); });
}

std::optional<FileWatch::DirectoryWatch>
InotifyFileWatch::watchDirectory(const std::string &path, std::function<void(Events)> onEvents) {
  // The watch is set through an open descriptor, so the identity reported is
  // that of the very directory watched, even when the path is swapped meanwhile.
  files::Descriptor directoryFD(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFD) {
    return std::nullopt;
  }
  struct stat info {};
  files::Descriptor inotifyFD(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The order matters: the identity is read before the watch is set, and both go through the same
  // open directory. For descriptor 7 the path is /proc/self/fd/7, since inotify takes only paths.
  const bool watched =
      inotifyFD && ::fstat(directoryFD.get(), &info) == 0 && S_ISDIR(info.st_mode) &&
      ::inotify_add_watch(inotifyFD.get(),
                          ("/proc/self/fd/" + std::to_string(directoryFD.get())).c_str(),
                          kDirectoryEvents | IN_ONLYDIR) >= 0;
  // The watch outlives this descriptor. Kept open, it would delay the directory's deletion event
  // and keep its filesystem busy against unmounting.
  directoryFD.reset();
  if (!watched) {
    return std::nullopt;
  }
  // Events since the watch was set wait in the queue until the thread reads them. The callback may
  // run before this method returns.
  auto subscription =
      subscribe(std::move(inotifyFD),
                [onEvents = std::move(onEvents)](std::uint32_t mask) { onEvents(eventsOf(mask)); });
  if (!subscription) {
    return std::nullopt;
  }
  return DirectoryWatch{
      std::move(subscription),
      {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}};
}

std::optional<FileWatch::FileIdentity>
InotifyFileWatch::directoryIdentity(const std::string &path) const {
  struct stat info {};
  // stat follows symbolic links, so a link to a directory gives the identity of its target.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

} // namespace qm::platform
