#pragma once

// A one-partition machine for system tests, inside the sandbox only: one
// small file system holds /Library, /var/tmp and /home (and /var/log when
// asked), and an ordinary user takes every inode and every block of it.

#include "support/CommandRun.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/WaitFor.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/statvfs.h>
#include <utility>
#include <vector>

namespace qm::testing {

// Shell steps that mount the small file system and bind its folders in
// place, /home/user1001 ready for the user; small enough (320 MiB, most
// of it the installed programs, and 4,000 inodes) for the user to fill in a
// moment.
inline std::string smallFileSystemSteps(bool withLogs) {
  std::string steps =
      "mkdir -p /run/qm-small && mount -t tmpfs -o mode=0755,size=320m,nr_inodes=4000 qm-small "
      "/run/qm-small && mkdir -p /run/qm-small/Library /run/qm-small/tmp /run/qm-small/home && "
      "chmod 1777 /run/qm-small/tmp && mount --bind /run/qm-small/Library /Library && "
      "mount --bind /run/qm-small/tmp /var/tmp && mount --bind /run/qm-small/home /home && "
      "mkdir -p /home/user1001 && chown 1001:1001 /home/user1001";
  if (withLogs) {
    steps += " && mkdir -p /run/qm-small/log && mount --bind /run/qm-small/log /var/log";
  }
  return steps;
}

// The system installed from `buildDir` on the small file system, signed in
// to the backend at `backendURL`, with the stand-in internet's servers
// (`standInServers`) up: the steps of tests/support/sandbox-system.sh.
inline CommandOutcome installOnSmallFileSystem(bool withLogs, const std::string &sourceDir,
                                               const std::string &standInServers,
                                               const std::string &backendURL,
                                               const std::string &buildDir) {
  return runCommand(
      {"bash", "-c",
       ". \"$0\" && qm_private_system_folders && { " + smallFileSystemSteps(withLogs) +
           "; } && qm_stand_in_internet " + shellQuoted(standInServers) + " && qm_backend_url " +
           shellQuoted(backendURL) + " && qm_sign_in && qm_install " + shellQuoted(buildDir),
       sourceDir + "/tests/support/sandbox-system.sh"});
}

struct FreeRoom {
  std::uint64_t inodes = 0;
  std::uint64_t bytes = 0;
};

inline FreeRoom freeRoom(const std::string &path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return {~0ULL, ~0ULL};
  }
  return {info.f_ffree, static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

// The user's files: empty ones until no inode is left, then two of them
// grown until no block is left, then held, any inode or block freed
// meanwhile taken too. The shell does it all with its own built-ins and
// waits on a pipe of its own, so it needs no process; its report and pipe
// are made first, since no file can be made after.
class UserFilledDisk {
public:
  explicit UserFilledDisk(uid_t user = 1001, std::string home = "/home/user1001")
      : report_(home + "/report"),
        filling_(std::in_place,
                 std::vector<std::string>{
                     "/bin/bash", "-c",
                     "echo filling >" + report_ + " && mkdir -p " + hold_ + " && cd " + hold_ +
                         " && mkfifo wait && exec 9<>wait && i=2 && : >f0 && : >f1 && "
                         "while : 2>/dev/null >f$i; do i=$((i+1)); done; "
                         "big=$(printf '%*s' 1048576 '') && small=$(printf '%*s' 512 '') && "
                         "while printf '%s' \"$big\" >>f0 2>/dev/null; do :; done; "
                         "while printf '%s' \"$small\" >>f1 2>/dev/null; do :; done; "
                         "echo full $i >" +
                         report_ +
                         "; while :; do : 2>/dev/null >f$i && i=$((i+1)); "
                         "printf '%s' \"$small\" >>f1 2>/dev/null; read -t 0.2 -u 9; done"},
                 user, home) {}
  ~UserFilledDisk() { release(); }
  UserFilledDisk(const UserFilledDisk &) = delete;
  UserFilledDisk &operator=(const UserFilledDisk &) = delete;

  // Whether the user took every inode and block within `seconds`.
  bool waitFull(double seconds) {
    return waitFor(seconds, [&] { return readText(report_).value_or("").starts_with("full "); });
  }
  static bool isFull() {
    const FreeRoom room = freeRoom("/var/tmp");
    return room.inodes == 0 && room.bytes < 8192;
  }
  // The user lets go: the holder ends and its files go.
  void release() {
    if (filling_) {
      filling_.reset();
      std::filesystem::remove_all(hold_);
    }
  }

private:
  const std::string hold_ = "/var/tmp/hold";
  std::string report_;
  std::optional<AppProcess> filling_;
};

} // namespace qm::testing
