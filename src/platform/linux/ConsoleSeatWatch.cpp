#include "platform/linux/ConsoleSeatWatch.h"

#include <sys/stat.h>

namespace qm::platform {

namespace {

std::int64_t nanosOf(const timespec &at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

ConsoleSeatWatch::Stamp stampOf(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return {};
  }
  // logind renames a fresh file into place (a new inode); a rewrite in
  // place moves the content's time.
  return {true, info.st_dev, info.st_ino, info.st_size, nanosOf(info.st_mtim)};
}

bool settled(const ConsoleSeatWatch::Stamp &stamp, std::int64_t readAtNanos) {
  constexpr auto margin = static_cast<std::int64_t>(ConsoleSeatWatch::settledSeconds * 1e9);
  return !stamp.present || stamp.changedNanos + margin <= readAtNanos;
}

std::int64_t wallNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanosOf(now);
}

} // namespace

ConsoleSeatWatch::ConsoleSeatWatch(std::string logindRuntimeDirectory, Read read)
    : directory_(std::move(logindRuntimeDirectory)), read_(std::move(read)) {}

ConsoleSeatWatch::ConsoleSeatWatch(const std::shared_ptr<const LinuxUsers> &users)
    : ConsoleSeatWatch(users->logindRuntimeDirectory(), [users] { return users->seatSession(); }) {}

std::string ConsoleSeatWatch::seatPath() const { return directory_ + "/seats/seat0"; }

std::string ConsoleSeatWatch::sessionPath(const std::string &sessionId) const {
  return directory_ + "/sessions/" + sessionId;
}

std::optional<std::uint32_t> ConsoleSeatWatch::consoleUid() {
  // The files are looked at outside the lock: no check waits on another's.
  std::optional<Seen> known;
  {
    std::lock_guard guard(lock_);
    known = seen_;
  }
  if (known && stampOf(seatPath()) == known->seat &&
      (known->sessionId.empty() || stampOf(sessionPath(known->sessionId)) == known->session)) {
    return known->uid;
  }
  // The time is taken before the read and the stamps after it: a change
  // made while reading is either seen or too recent to be trusted.
  const std::int64_t readAt = wallNanos();
  const LinuxUsers::SeatSession session = read_();
  Seen seen{stampOf(seatPath()), session.sessionId, {}, session.uid};
  if (!session.sessionId.empty()) {
    seen.session = stampOf(sessionPath(session.sessionId));
  }
  std::lock_guard guard(lock_);
  if (settled(seen.seat, readAt) && settled(seen.session, readAt)) {
    seen_ = std::move(seen);
  } else {
    seen_.reset();
  }
  return session.uid;
}

} // namespace qm::platform
