#pragma once

// A one-partition machine for system tests, inside the sandbox only: one
// small file system holds /Library, /var/tmp and /home (and /var/log when
// asked) and keeps no blocks for root (tmpfs, as XFS, btrfs or ext4 with
// `tune2fs -m 0` have it), and an ordinary user takes every inode of it, and
// every block too when asked, and holds them.

#include "support/FakeBackend.h"
#include "support/InstalledSystem.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/WaitFor.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <vector>

namespace qm::testing {

struct SmallFileSystem {
  // Most of it the installed programs: the user fills the rest in a moment.
  std::string size = "320m";
  int inodes = 4000;
  bool withLogs = false;
};

// Shell steps, run as root inside the sandbox before the system is
// installed, that mount `disk` and bind its folders in place, with a home
// for uid 1001.
inline std::string smallFileSystemSteps(const SmallFileSystem &disk = {}) {
  std::string steps = "mkdir -p /run/qm-small && mount -t tmpfs -o mode=0755,size=" + disk.size +
                      ",nr_inodes=" + std::to_string(disk.inodes) +
                      " qm-small /run/qm-small && mkdir -p /run/qm-small/Library "
                      "/run/qm-small/tmp /run/qm-small/home && chmod 1777 /run/qm-small/tmp && "
                      "mount --bind /run/qm-small/Library /Library && "
                      "mount --bind /run/qm-small/tmp /var/tmp && "
                      "mount --bind /run/qm-small/home /home && "
                      "mkdir -p /home/user1001 && chown 1001:1001 /home/user1001";
  if (disk.withLogs) {
    steps += " && mkdir -p /run/qm-small/log && mount --bind /run/qm-small/log /var/log";
  }
  return steps;
}

// The set-up of the tests of a full or short disk: inside the sandbox, this
// build installed on a small file system and signed in to a fake backend
// that serves an active account blocking blocked.example. For the test
// programs that define QM_SANDBOX_SCRIPT and the build's paths.
class InstalledOnSmallDisk : public ::testing::Test {
protected:
  // Outside the sandbox: runs the current test inside it, and false. Inside:
  // true once the system is installed on `disk`, after `moreSteps` (shell
  // steps, run as root) when given.
  bool installedInside(const char *innerVariable, const SmallFileSystem &disk = {},
                       const std::string &moreSteps = {}) {
    bool inside = false;
    enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (!inside) {
      return false;
    }
    backend.emplace();
    backend->serveActiveAccount(installed::blockingPolicy({"blocked.example"}));
    const std::string steps =
        smallFileSystemSteps(disk) + (moreSteps.empty() ? "" : " && " + moreSteps);
    const auto up = installed::install({QM_SOURCE_DIR, QM_STAND_IN_SERVERS, QM_BUILD_DIR},
                                       backend->baseURL(), steps);
    EXPECT_EQ(up.exitStatus, 0) << up.output;
    return up.exitStatus == 0;
  }

  std::optional<fakes::FakeBackend> backend;
};

struct FreeRoom {
  std::uint64_t inodes = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0; // what an ordinary user may still write
};

// The room left on the file system of `path`; all of it when unknown.
inline FreeRoom freeRoom(const std::string &path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return {~0ULL, ~0ULL, ~0ULL};
  }
  return {info.f_ffree, info.f_bfree, static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

// The user's files in /var/tmp/hold: with `Takes::blocksAndInodes`, every
// free block taken into one of them first; then empty ones until no inode is
// left. Then held, any block or inode freed meanwhile taken too, every 0.2 s.
// The shell does it all with its own built-ins and waits on a pipe of its
// own, so it needs no process; its report and pipe are made first, since no
// file can be made after.
class UserFilledDisk {
public:
  enum class Takes { inodes, blocksAndInodes };

  explicit UserFilledDisk(Takes takes = Takes::blocksAndInodes, uid_t user = 1001,
                          std::string home = "/home/user1001")
      : report_(home + "/report") {
    filling_.emplace(std::vector<std::string>{"/bin/bash", "-c", script(takes)}, user, home);
  }
  ~UserFilledDisk() { release(); }
  UserFilledDisk(const UserFilledDisk &) = delete;
  UserFilledDisk &operator=(const UserFilledDisk &) = delete;

  // Whether the user took all it takes within `seconds`.
  bool waitFull(double seconds) {
    return waitFor(seconds, [&] { return readText(report_).value_or("").starts_with("full "); });
  }
  // Whether every inode and all but a block or two are taken.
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
  std::string script(Takes takes) const {
    const bool blocks = takes == Takes::blocksAndInodes;
    // Blocks in 64 KiB writes, then what is left in small ones.
    const std::string lastBlocks =
        blocks ? "while printf '%512s' '' >&8 2>/dev/null; do :; done; " : "";
    const std::string takeBlocks = blocks
                                       ? ": >blocks && exec 8>>blocks && "
                                         "while printf '%65536s' '' >&8 2>/dev/null; do :; done; " +
                                             lastBlocks
                                       : "";
    return "echo filling >" + report_ + " && mkdir -p " + hold_ + " && cd " + hold_ +
           " && mkfifo wait && exec 9<>wait && " + takeBlocks +
           "i=0; while : 2>/dev/null >f$i; do i=$((i+1)); done; echo full $i >" + report_ +
           "; while :; do : 2>/dev/null >f$i && i=$((i+1)); " + lastBlocks +
           "read -t 0.2 -u 9; done";
  }

  const std::string hold_ = "/var/tmp/hold";
  std::string report_;
  std::optional<AppProcess> filling_;
};

} // namespace qm::testing
