#pragma once

// Stands in for code signing, which Linux does not have: a process has an
// identity when the file it runs is the file at a known install path of that
// identifier (the same device and inode) and only root can have put it there.
// The text of /proc/<pid>/exe is never taken for the file: in a mount
// namespace of the user's own that text can name a file of the user's.
// A program that an install replaced (or a move recreated) while it ran is
// another file, yet still the installed program when it holds the installed
// file's bytes, lies on the same file system and only root can have written
// it.

#include "platform/CodeIdentity.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm::platform {

class LinuxCodeIdentity : public CodeIdentity {
public:
  struct Options {
    // Identifier -> the absolute paths its program is installed at.
    std::map<std::string, std::vector<std::string>> installPaths;
    // Where processes are listed; tests point it elsewhere.
    std::string procRoot = "/proc";
    // The owner the program and its folders must have; root outside tests.
    std::uint32_t expectedOwnerUid = 0;
  };

  // The system's own programs and the local resolver service that stands for
  // the platform's DNS responder.
  static std::map<std::string, std::vector<std::string>> defaultInstallPaths();

  LinuxCodeIdentity();
  explicit LinuxCodeIdentity(Options options);

  // The program must satisfy the requirement's identifier; a requirement that
  // names a team is met only by the system's own identifiers ("com.corvanta.").
  bool satisfies(int pid, std::string_view requirement) const override;
  std::optional<std::string> signingIdentifier(int pid) const override;
  bool runsAdministratorInstalledProgram(int pid) const override;

  // Whether only the expected owner can have written the file at `path`: a
  // regular file, not writable by group or others, in folders that are the
  // same all the way up to "/".
  bool isTrustedProgram(const std::string &path) const;

private:
  // The file `pid` runs, as opened through /proc/<pid>/exe.
  std::optional<struct stat> runningProgram(int pid) const;
  // Whether `program` is the file at `path`, and only root can change it.
  bool isInstalledAt(const struct stat &program, const std::string &path) const;
  // The same, or `program`, which `pid` runs, holds the bytes of the file at
  // `path` (`installed`) and only root can have written either.
  bool runsInstalledProgram(int pid, const struct stat &program, const std::string &path) const;
  bool holdsInstalledBytes(int pid, const struct stat &program, const struct stat &installed,
                           const std::string &path) const;

  // Which running files were found to hold which installed files' bytes:
  // each pair is read once while neither file changes.
  struct BytesVerdict {
    struct stat program;
    struct stat installed;
    bool same = false;
  };
  static constexpr std::size_t keptVerdicts = 16;

  Options options_;
  mutable std::mutex verdictsLock_;
  mutable std::vector<BytesVerdict> verdicts_;
};

} // namespace qm::platform
