/*
 * Answers whether a device number or a mount id is in the mount table read from one mountinfo
 * file. Each query takes the lock, brings the two cached sets up to date if needed, then looks its
 * number up. The table's descriptor stays open between queries because changes are reported on it.
 * While the table cannot be opened or read, both sets are empty and the answer is no.
 */
#include "platform/linux/OwnMounts.h"

#include "platform/linux/ProcFile.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>

namespace qm::platform {

namespace {

constexpr std::size_t maxMountInfoBytes = 16 * 1024 * 1024;

// The whole text must be the number: "21" passes, while "21x", "x" and an empty text fail.
bool readNumber(std::string_view text, unsigned &value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

OwnMounts::OwnMounts(std::string mountInfo) : path_(std::move(mountInfo)) {
  std::lock_guard guard(lock_);
  refreshIfChanged();
}

std::set<std::uint64_t> OwnMounts::devicesIn(std::string_view mountInfo) {
  std::set<std::uint64_t> devices;
  while (!mountInfo.empty()) {
    const auto newline = mountInfo.find('\n');
    std::string_view line = mountInfo.substr(0, newline);
    mountInfo.remove_prefix(newline == std::string_view::npos ? mountInfo.size() : newline + 1);
    procfs::nextField(line); // mount id
    procfs::nextField(line); // parent id
    const std::string_view device = procfs::nextField(line);
    const auto colon = device.find(':');
    unsigned major = 0;
    unsigned minor = 0;
    if (colon != std::string_view::npos && readNumber(device.substr(0, colon), major) &&
        readNumber(device.substr(colon + 1), minor)) {
      // Packed the way stat reports st_dev, so has() can compare directly: "254:0" is kept as
      // makedev(254, 0).
      devices.insert(static_cast<std::uint64_t>(::makedev(major, minor)));
    }
  }
  return devices;
}

std::set<std::uint64_t> OwnMounts::mountIdsIn(std::string_view mountInfo) {
  std::set<std::uint64_t> ids;
  while (!mountInfo.empty()) {
    const auto newline = mountInfo.find('\n');
    std::string_view line = mountInfo.substr(0, newline);
    mountInfo.remove_prefix(newline == std::string_view::npos ? mountInfo.size() : newline + 1);
    unsigned id = 0;
    if (readNumber(procfs::nextField(line), id)) {
      ids.insert(id);
    }
  }
  return ids;
}

// Runs with lock_ held, since it replaces the descriptor and both sets.
void OwnMounts::refreshIfChanged() const {
  if (fd_) {
    const auto now = std::chrono::steady_clock::now();
    // Within askEvery of the last look the sets serve as they are, so a change can go unseen for
    // that long.
    if (askedAt_ && now - *askedAt_ < askEvery) {
      return;
    }
    askedAt_ = now;
    // The kernel flags the open table when a mount comes or goes.
    pollfd watch{fd_.get(), POLLPRI, 0};
    // A timeout of 0 asks without waiting. If poll itself fails, the table is read again, not
    // taken as unchanged.
    if (::poll(&watch, 1, 0) >= 0 && (watch.revents & (POLLPRI | POLLERR)) == 0) {
      return;
    }
  } else {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      return;
    }
  }
  std::string text;
  if (!procfs::readWholeFromStart(fd_.get(), maxMountInfoBytes, text)) {
    // Unread, the table is dropped: no file counts as the namespace's.
    devices_.clear();
    mountIds_.clear();
    // With the descriptor closed, the next query opens the table anew without waiting for
    // askEvery.
    fd_.reset();
    return;
  }
  devices_ = devicesIn(text);
  mountIds_ = mountIdsIn(text);
}

bool OwnMounts::has(std::uint64_t dev) const {
  std::lock_guard guard(lock_);
  refreshIfChanged();
  return devices_.contains(dev);
}

bool OwnMounts::hasMount(std::uint64_t mountId) const {
  std::lock_guard guard(lock_);
  refreshIfChanged();
  return mountIds_.contains(mountId);
}

} // namespace qm::platform
