#pragma once

// For tests: a small file system of a test's own, and a way to take every
// free block and inode of one, as a user holding the disk does.

#include "base/files/Descriptor.h"

#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::files::testing {

// Takes every free inode and block of the file system holding `folder`, as
// a user holding the disk does; false when some are left.
inline bool takeEverything(const std::string &folder) {
  for (int i = 0;; ++i) {
    const Descriptor made(::open((folder + "/inode" + std::to_string(i)).c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!made) {
      break;
    }
  }
  const std::string chunk(4096, 'z');
  const Descriptor first(::open((folder + "/inode0").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  while (first && ::write(first.get(), chunk.data(), chunk.size()) > 0) {
  }
  struct statvfs info {};
  return ::statvfs(folder.c_str(), &info) == 0 && info.f_bfree == 0 && info.f_ffree == 0;
}

// Runs `steps` in a child of its own, on a small file system of its own in a
// mount namespace of its own: the machine's mounts stay as they are. The
// child's exit status is the number of the step that failed, 0 for none;
// 77 when no such file system can be had here.
inline int onASmallFileSystem(const std::function<int(const std::string &folder)> &steps) {
  const pid_t child = ::fork();
  if (child == 0) {
    char folder[] = "/tmp/qm-small-fs-XXXXXX";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mkdtemp(folder) == nullptr ||
        ::mount("qm-small-fs", folder, "tmpfs", 0, "size=4m,nr_inodes=64,mode=0755") != 0) {
      ::_exit(77);
    }
    const int failed = steps(folder);
    ::umount(folder);
    ::rmdir(folder);
    ::_exit(failed);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

} // namespace qm::files::testing
