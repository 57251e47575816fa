#include "platform/linux/LinuxCodeIdentity.h"

#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

namespace {

constexpr std::string_view ownIdentifierPrefix = "com.corvanta.";

bool ownedAndNotShared(const struct stat &info, std::uint32_t owner) {
  return info.st_uid == owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

std::map<std::string, std::vector<std::string>> LinuxCodeIdentity::defaultInstallPaths() {
  return {
      {"com.corvanta.daemon", {"/usr/libexec/quillmarch/quillmarch-daemon"}},
      {"com.corvanta.QuillmarchMac.Sievelark", {"/usr/libexec/quillmarch/sievelark"}},
      {"com.apple.mDNSResponder",
       {"/usr/lib/systemd/systemd-resolved", "/lib/systemd/systemd-resolved"}},
  };
}

LinuxCodeIdentity::LinuxCodeIdentity() : LinuxCodeIdentity(Options{defaultInstallPaths()}) {}

LinuxCodeIdentity::LinuxCodeIdentity(Options options) : options_(std::move(options)) {}

std::optional<std::string> LinuxCodeIdentity::programPath(int pid) const {
  if (pid <= 0) {
    return std::nullopt;
  }
  const std::string link = options_.procRoot + "/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
    return std::nullopt;
  }
  std::string path(target, static_cast<std::size_t>(length));
  // A program replaced or removed since it started is not the installed one.
  if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) {
    return std::nullopt;
  }
  return path;
}

bool LinuxCodeIdentity::isTrustedProgram(const std::string &path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !ownedAndNotShared(info, options_.expectedOwnerUid)) {
    return false;
  }
  std::string folder = path;
  while (true) {
    const auto slash = folder.find_last_of('/');
    if (slash == std::string::npos) {
      return false;
    }
    folder.resize(slash == 0 ? 1 : slash);
    // The root itself is the host's; above the expected owner's own tree
    // only root-owned folders count.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (info.st_uid != options_.expectedOwnerUid && info.st_uid != 0)) {
      return false;
    }
    if (folder == "/") {
      return true;
    }
  }
}

std::optional<std::string> LinuxCodeIdentity::signingIdentifier(int pid) const {
  const auto path = programPath(pid);
  if (!path) {
    return std::nullopt;
  }
  for (const auto &[identifier, paths] : options_.installPaths) {
    if (std::find(paths.begin(), paths.end(), *path) != paths.end()) {
      return isTrustedProgram(*path) ? std::optional<std::string>(identifier) : std::nullopt;
    }
  }
  return std::nullopt;
}

bool LinuxCodeIdentity::satisfies(int pid, std::string_view requirementText) const {
  const auto requirement = CodeRequirement::parse(requirementText);
  if (!requirement) {
    return false;
  }
  if (requirement->team && !requirement->identifier.starts_with(ownIdentifierPrefix)) {
    return false;
  }
  return signingIdentifier(pid) == requirement->identifier;
}

} // namespace qm::platform
