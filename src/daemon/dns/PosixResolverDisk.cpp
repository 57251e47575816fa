#include "daemon/dns/PosixResolverDisk.h"

#include "base/files/AtomicFile.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

bool isValidUtf8(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (i + length > n || p[i + 1] < low || p[i + 1] > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

} // namespace

std::optional<std::vector<std::string>>
PosixResolverDisk::list(const std::string &directory) const {
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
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
  if (!text || !isValidUtf8(*text)) {
    return std::nullopt;
  }
  return text;
}

ResolverLstat PosixResolverDisk::lstat(const std::string &path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return ResolverLstat::failed(errno);
  }
  ResolverLstat out;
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
