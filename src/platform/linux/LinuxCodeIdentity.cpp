#include "platform/linux/LinuxCodeIdentity.h"

#include "base/files/Descriptor.h"
#include "base/files/PathInfo.h"
#include "base/files/SameContents.h"
#include "platform/linux/ProcFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

namespace {

bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a file is unchanged since `b` was taken of it.
bool sameVersion(const struct stat &a, const struct stat &b) {
  return sameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

files::Descriptor openFile(const std::string &path, int flags) {
  return files::Descriptor(::open(path.c_str(), flags | O_CLOEXEC));
}

// Open, and still the file `expected` was taken of.
bool isVersionOf(const files::Descriptor &file, const struct stat &expected) {
  struct stat info {};
  return file && ::fstat(file.get(), &info) == 0 && sameVersion(info, expected);
}

} // namespace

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

bool LinuxCodeIdentity::runsInstalledProgram(int pid, const struct stat &program,
                                             const std::string &path) const {
  struct stat installed {};
  if (::lstat(path.c_str(), &installed) != 0 || !S_ISREG(installed.st_mode)) {
    return false;
  }
  if (sameFile(installed, program)) {
    return files::onlyOwnerCanChange(path, options_.expectedOwnerUid);
  }
  return holdsInstalledBytes(pid, program, installed, path);
}

bool LinuxCodeIdentity::holdsInstalledBytes(int pid, const struct stat &program,
                                            const struct stat &installed,
                                            const std::string &path) const {
  // On the installed file's own file system, where an owner is the kernel's
  // word, not a user's file server's.
  if (!S_ISREG(program.st_mode) || program.st_dev != installed.st_dev ||
      program.st_uid != options_.expectedOwnerUid || (program.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      installed.st_size != program.st_size ||
      !files::onlyOwnerCanChange(path, options_.expectedOwnerUid)) {
    return false;
  }
  std::lock_guard guard(verdictsLock_);
  for (const auto &verdict : verdicts_) {
    if (sameVersion(verdict.program, program) && sameVersion(verdict.installed, installed)) {
      return verdict.same;
    }
  }
  // Both files are opened as they were judged, so neither can be swapped in
  // between.
  const auto running = openFile(options_.procRoot + "/" + std::to_string(pid) + "/exe", O_RDONLY);
  const auto atPath = openFile(path, O_RDONLY | O_NOFOLLOW);
  if (!isVersionOf(running, program) || !isVersionOf(atPath, installed)) {
    return false;
  }
  const bool same =
      files::sameContents(running.get(), atPath.get(), program.st_size).value_or(false);
  if (verdicts_.size() == keptVerdicts) {
    verdicts_.erase(verdicts_.begin());
  }
  verdicts_.push_back({program, installed, same});
  return same;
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
      if (runsInstalledProgram(pid, *program, path)) {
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
      if (runsInstalledProgram(pid, *program, path)) {
        return true;
      }
    }
  }
  return false;
}

} // namespace qm::platform
