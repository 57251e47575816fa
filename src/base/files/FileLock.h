#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace qm::files {

// An advisory flock(2) on a lock file, held until destruction.
class FileLock {
public:
  enum class Mode { shared, exclusive };

  // Creates the lock file with `createMode` (whatever the umask) if needed and
  // blocks until the lock is held.
  static std::optional<FileLock> acquire(const std::string &lockPath, Mode mode = Mode::exclusive,
                                         mode_t createMode = 0600);
  // Gives up at once when another holder has it (`error`, when given, is
  // then EWOULDBLOCK; else the errno of the failed open or lock).
  static std::optional<FileLock> tryAcquire(const std::string &lockPath,
                                            Mode mode = Mode::exclusive, mode_t createMode = 0600,
                                            int *error = nullptr);

  FileLock(FileLock &&other) noexcept;
  FileLock &operator=(FileLock &&other) noexcept;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  ~FileLock();

private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

} // namespace qm::files
