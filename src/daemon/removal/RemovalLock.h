#pragma once

#include "base/files/Descriptor.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace qm {

// The exclusive advisory flock on "<state directory>.removal.lock" that the
// coordinator, the finisher and the installer take, so that none of them
// changes a marker or handover file while another does. Held until
// destruction.
class RemovalLock {
public:
  struct Env {
    std::function<double()> now; // seconds, monotonic
    std::function<void(double seconds)> sleep;
    // stat(2) of the lock path, following links: tests swap in a replaced file.
    std::function<int(const std::string &path, struct stat *info)> statPath;

    static Env real();
  };

  static constexpr double kRetrySeconds = 0.2;

  // Retries every min(timeout, 0.2 s) while another holder has it, until
  // `timeoutSeconds` have passed (errno is then EWOULDBLOCK). What was put
  // in the lock file's place (a link, a FIFO, a folder) is replaced once
  // locked (files::lockOwnLockFile); a lock file that cannot be made or
  // locked ends the waiting at once, with its errno.
  static std::optional<RemovalLock> take(const std::string &lockPath, double timeoutSeconds,
                                         const Env &env = Env::real());

  RemovalLock(RemovalLock &&other) noexcept;
  RemovalLock &operator=(RemovalLock &&other) noexcept;
  RemovalLock(const RemovalLock &) = delete;
  RemovalLock &operator=(const RemovalLock &) = delete;
  ~RemovalLock();

private:
  explicit RemovalLock(files::Descriptor fd) : fd_(std::move(fd)) {}
  void unlock() noexcept;

  files::Descriptor fd_;
};

} // namespace qm
