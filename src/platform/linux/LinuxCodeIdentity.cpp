#include "platform/linux/LinuxCodeIdentity.h"

#include "base/files/PathInfo.h"

#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

std::map<std::string, std::vector<std::string>> LinuxCodeIdentity::defaultInstallPaths() {
  return {
      // The package's copy, and the copy the administrator install runs.
      {"com.corvanta.daemon",
       {"/usr/libexec/quillmarch/quillmarch-daemon",
        "/Library/PrivilegedHelperTools/com.corvanta.daemon"}},
      {"com.corvanta.QuillmarchMac.Sievelark", {"/usr/libexec/quillmarch/sievelark"}},
      // The app runs from its bundle in /Applications, where scripts/install
      // puts it and its install-location check wants it.
      {"com.corvanta.QuillmarchMac",
       {"/usr/bin/quillmarch-app", "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app"}},
      {"com.corvanta.QuillmarchMac.dev",
       {"/usr/bin/quillmarch-app", "/Applications/CorvantaDev.app/Contents/MacOS/quillmarch-app"}},
      {"com.corvanta.nativehost", {"/usr/libexec/quillmarch/quillmarch-native-host"}},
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
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         files::onlyOwnerCanChange(path, options_.expectedOwnerUid);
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

bool LinuxCodeIdentity::runsAdministratorInstalledProgram(int pid) const {
  const auto path = programPath(pid);
  return path && isTrustedProgram(*path);
}

bool LinuxCodeIdentity::satisfies(int pid, std::string_view requirementText) const {
  const auto requirement = CodeRequirement::parse(requirementText);
  if (!requirement) {
    return false;
  }
  const auto path = programPath(pid);
  if (!path || !isTrustedProgram(*path)) {
    return false;
  }
  // One program may carry several identifiers (the app's release and dev
  // flavours share its path): any of them may meet the requirement.
  for (const auto &[identifier, paths] : options_.installPaths) {
    if (std::find(paths.begin(), paths.end(), *path) != paths.end() &&
        requirement->isMetBy(identifier)) {
      return true;
    }
  }
  return false;
}

} // namespace qm::platform
