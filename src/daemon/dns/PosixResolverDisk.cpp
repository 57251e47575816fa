/*
 * Answers questions about the resolver directory from the real file system and reports failures as
 * values: nullopt for a listing or a read, a stored errno for lstat.
 */
#include "daemon/dns/PosixResolverDisk.h"

#include "base/files/AtomicFile.h"
#include "base/text/Utf8.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {} // namespace

std::optional<std::vector<std::string>>
PosixResolverDisk::list(const std::string &directory) const {
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir promises no order, so a caller that needs one has to sort, as ResolverSelection::build
  // does.
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

std::optional<std::string> PosixResolverDisk::readText(const std::string &path) const {
  auto text = files::readFile(path, kMaxFileBytes, files::Links::refuse);
  // Text that was read but is not UTF-8 gives the same nullopt as a failed read, so callers cannot
  // tell the two apart.
  if (!text || !utf8::isValid(*text)) {
    return std::nullopt;
  }
  return text;
}

ResolverLstat PosixResolverDisk::lstat(const std::string &path) const {
  struct stat info {};
  // The leading :: names the system call rather than this method. It describes a link itself, not
  // its target.
  if (::lstat(path.c_str(), &info) != 0) {
    return ResolverLstat::failed(errno);
  }
  ResolverLstat out;
  // Sockets, devices and the like match no branch and keep Kind::other.
  if (S_ISREG(info.st_mode)) {
    out.kind = ResolverLstat::Kind::file;
  } else if (S_ISDIR(info.st_mode)) {
    out.kind = ResolverLstat::Kind::directory;
  } else if (S_ISLNK(info.st_mode)) {
    out.kind = ResolverLstat::Kind::symlink;
  }
  out.inode = static_cast<std::uint64_t>(info.st_ino);
  out.size = static_cast<std::int64_t>(info.st_size);
  out.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  out.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return out;
}

} // namespace qm
