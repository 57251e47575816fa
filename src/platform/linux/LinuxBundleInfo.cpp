#include "platform/linux/LinuxBundleInfo.h"

#include "platform/linux/DesktopAppId.h"
#include "platform/linux/ProcFile.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace qm::platform {

namespace {

PlistStamp stampOf(const struct stat &info) {
  return PlistStamp{
      static_cast<std::int32_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// Local file systems whose stamps carry nanoseconds and whose inodes are
// stable, so an unchanged stamp proves an unchanged file. Network and FUSE
// file systems are read afresh every time.
bool stampsProveIdentity(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) {
    return false;
  }
  switch (static_cast<unsigned long>(info.f_type)) {
  case EXT4_SUPER_MAGIC: // also ext2 and ext3
  case XFS_SUPER_MAGIC:
  case BTRFS_SUPER_MAGIC:
  case TMPFS_MAGIC:
  case F2FS_SUPER_MAGIC:
    return true;
  default:
    return false;
  }
}

std::optional<std::string> stringValue(plist_t dict, const char *key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const char *text = plist_get_string_ptr(node, &length);
  if (text == nullptr) {
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

} // namespace

bool LinuxBundleInfo::isDirectory(const std::string &path) const {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<PlistStamp> LinuxBundleInfo::regularFileStamp(const std::string &path) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return stampOf(info);
}

PlistRead LinuxBundleInfo::readBundleIdentifier(const std::string &path) const {
  PlistRead read;
  // The daemon reads as root from folders users own: a link or a FIFO put in
  // place of the file must lead nowhere and block nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return read;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > maxPlistBytes) {
    ::close(fd);
    return read;
  }
  read.before = stampOf(info);
  read.stampsTrustworthy = stampsProveIdentity(fd);

  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  read.id = bundleIdentifierIn(bytes);

  if (::fstat(fd, &info) == 0) {
    read.after = stampOf(info);
  }
  ::close(fd);
  return read;
}

std::optional<std::string> LinuxBundleInfo::bundleIdentifierIn(std::string_view plistBytes) {
  if (plistBytes.empty() || plistBytes.size() > maxPlistBytes) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(plistBytes.data(), static_cast<std::uint32_t>(plistBytes.size()), &root);
  if (root == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> id;
  if (plist_get_node_type(root) == PLIST_DICT) {
    id = stringValue(root, "CFBundleIdentifier-macos");
    if (!id) {
      id = stringValue(root, "CFBundleIdentifier");
    }
  }
  plist_free(root);
  return id;
}

std::optional<BundleKeys> LinuxBundleInfo::bundleKeysIn(std::string_view plistBytes) const {
  if (plistBytes.empty() || plistBytes.size() > maxPlistBytes) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(plistBytes.data(), static_cast<std::uint32_t>(plistBytes.size()), &root);
  if (root == nullptr) {
    return std::nullopt;
  }
  std::optional<BundleKeys> keys;
  if (plist_get_node_type(root) == PLIST_DICT) {
    keys = BundleKeys{stringValue(root, "CFBundleIdentifier"),
                      stringValue(root, "CFBundleExecutable")};
  }
  plist_free(root);
  return keys;
}

std::optional<std::string> LinuxBundleInfo::desktopAppId(std::int32_t pid) const {
  const auto cgroup = procfs::readSmall("/proc/" + std::to_string(pid) + "/cgroup", 64 * 1024);
  return cgroup ? desktopAppIdFromCgroup(*cgroup) : std::nullopt;
}

} // namespace qm::platform
