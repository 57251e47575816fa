#include "platform/linux/LinuxCodeIdentity.h"

#include "base/files/PathInfo.h"
#include "platform/linux/ProcFile.h"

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

std::optional<struct stat> LinuxCodeIdentity::runningProgram(int pid) const {
  return procfs::programFileOf(options_.procRoot, pid);
}

bool LinuxCodeIdentity::isInstalledAt(const struct stat &program, const std::string &path) const {
  struct stat installed {};
  // A program replaced since it started is no longer the installed file.
  return ::lstat(path.c_str(), &installed) == 0 && S_ISREG(installed.st_mode) &&
         installed.st_dev == program.st_dev && installed.st_ino == program.st_ino &&
         files::onlyOwnerCanChange(path, options_.expectedOwnerUid);
}

bool LinuxCodeIdentity::isTrustedProgram(const std::string &path) const {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         files::onlyOwnerCanChange(path, options_.expectedOwnerUid);
}

std::optional<std::string> LinuxCodeIdentity::signingIdentifier(int pid) const {
  const auto program = runningProgram(pid);
  if (!program) {
    return std::nullopt;
  }
  for (const auto &[identifier, paths] : options_.installPaths) {
    for (const auto &path : paths) {
      if (isInstalledAt(*program, path)) {
        return identifier;
      }
    }
  }
  return std::nullopt;
}

bool LinuxCodeIdentity::runsAdministratorInstalledProgram(int pid) const {
  const auto program = runningProgram(pid);
  if (!program) {
    return false;
  }
  // The link's text only says where to look: the file found there must be
  // the one the process runs.
  const std::string link = options_.procRoot + "/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] != '/') {
    return false;
  }
  return isInstalledAt(*program, std::string(target, static_cast<std::size_t>(length)));
}

bool LinuxCodeIdentity::satisfies(int pid, std::string_view requirementText) const {
  const auto requirement = CodeRequirement::parse(requirementText);
  if (!requirement) {
    return false;
  }
  const auto program = runningProgram(pid);
  if (!program) {
    return false;
  }
  // One program may carry several identifiers (the app's release and dev
  // flavours share its path): any of them may meet the requirement.
  for (const auto &[identifier, paths] : options_.installPaths) {
    if (!requirement->isMetBy(identifier)) {
      continue;
    }
    for (const auto &path : paths) {
      if (isInstalledAt(*program, path)) {
        return true;
      }
    }
  }
  return false;
}

} // namespace qm::platform
