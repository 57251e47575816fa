/*
 * Answers three separate questions about a path from the file system, with no state kept between
 * calls. Where a lookup fails, canonicalPath falls back to normalising the text, isOnReadOnlyMount
 * gives nullopt and onlyOwnerCanChange gives false.
 */
#include "base/files/PathInfo.h"

#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace qm::files {

std::string canonicalPath(const std::string &path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    absolute = path;
  }
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  std::string out = (error ? absolute.lexically_normal() : resolved).string();
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

std::optional<bool> isOnReadOnlyMount(const std::string &path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return (info.f_flag & ST_RDONLY) != 0;
}

bool onlyOwnerCanChange(const std::string &path, uid_t owner) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  std::string current = path;
  while (current.size() > 1 && current.back() == '/') {
    current.pop_back();
  }
  bool first = true;
  while (true) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) {
      return false;
    }
    // Root's ownership is enough only for the folders above; the path itself must be the owner's.
    const bool ownerOk = info.st_uid == owner || (!first && info.st_uid == 0);
    if (!ownerOk || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (current == "/") {
      return true;
    }
    const std::size_t slash = current.find_last_of('/');
    // "/a/b" becomes "/a", and "/a" becomes "/" by keeping one character, so the root is checked
    // too before the loop ends.
    current.resize(slash == 0 ? 1 : slash);
    first = false;
  }
}

} // namespace qm::files
