/*
 * Renames a file to an unused name in the same folder. moveAside offers candidate names one after
 * another and moveNoReplace tries each, so the rename itself finds out whether a name is free.
 * Only a taken name leads to another try.
 */
#include "base/files/MoveAside.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace qm::files {

namespace {

enum class Outcome { moved, taken, failed };

// Renames without ever replacing `to`. Falls back to link()+unlink() where
// the file system lacks RENAME_NOREPLACE.
Outcome moveNoReplace(const std::string &from, const std::string &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Outcome::moved;
  }
  if (errno == EEXIST) {
    return Outcome::taken;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return Outcome::failed;
  }
  // link() also refuses an existing name with EEXIST, so this path still never replaces a file.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno == EEXIST ? Outcome::taken : Outcome::failed;
  }
  if (::unlink(from.c_str()) != 0) {
    ::unlink(to.c_str());
    return Outcome::failed;
  }
  return Outcome::moved;
}

} // namespace

std::optional<std::string> moveAside(const std::string &path, const std::string &label,
                                     std::int64_t epochSeconds) {
  const std::string base =
      path + "." + label + "." + std::to_string(epochSeconds) + "." + std::to_string(::getpid());
  constexpr int kMaxSuffix = 1000;
  // n = 0 tries the plain name, n = 1 adds ".1", and ".1000" is the last try.
  for (int n = 0; n <= kMaxSuffix; ++n) {
    std::string candidate = n == 0 ? base : base + "." + std::to_string(n);
    switch (moveNoReplace(path, candidate)) {
    case Outcome::moved:
      return candidate;
    case Outcome::taken:
      continue;
    case Outcome::failed:
      return std::nullopt;
    }
  }
  return std::nullopt;
}

} // namespace qm::files
