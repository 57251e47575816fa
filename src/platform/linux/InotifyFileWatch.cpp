#include "platform/linux/InotifyFileWatch.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {
namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                  IN_MOVE_SELF;

class InotifySubscription final : public FileWatch::Subscription {
public:
  InotifySubscription(int inotifyFD, int stopFD, std::function<void()> onChange)
      : inotifyFD_(inotifyFD), stopFD_(stopFD),
        thread_([this, onChange = std::move(onChange)] { run(onChange); }) {}

  ~InotifySubscription() override {
    const std::uint64_t one = 1;
    while (::write(stopFD_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(inotifyFD_);
    ::close(stopFD_);
  }

private:
  void run(const std::function<void()> &onChange) {
    std::array<pollfd, 2> fds{{{inotifyFD_, POLLIN, 0}, {stopFD_, POLLIN, 0}}};
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      bool changed = false;
      for (;;) {
        const ssize_t n = ::read(inotifyFD_, buffer.data(), buffer.size());
        if (n > 0) {
          changed = true;
          continue;
        }
        if (n < 0 && errno == EINTR) {
          continue;
        }
        break;
      }
      if (changed) {
        onChange();
      }
    }
  }

  int inotifyFD_;
  int stopFD_;
  std::thread thread_;
};

} // namespace

std::unique_ptr<FileWatch::Subscription>
InotifyFileWatch::watchDirectories(const std::vector<std::string> &directories,
                                   std::function<void()> onChange) {
  const int inotifyFD = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFD < 0) {
    return nullptr;
  }
  bool watching = false;
  for (const auto &directory : directories) {
    if (::inotify_add_watch(inotifyFD, directory.c_str(), kEvents | IN_ONLYDIR) >= 0) {
      watching = true;
    }
  }
  const int stopFD = watching ? ::eventfd(0, EFD_CLOEXEC) : -1;
  if (stopFD < 0) {
    ::close(inotifyFD);
    return nullptr;
  }
  return std::make_unique<InotifySubscription>(inotifyFD, stopFD, std::move(onChange));
}

} // namespace qm::platform
