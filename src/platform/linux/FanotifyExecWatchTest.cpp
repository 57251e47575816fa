#include "platform/linux/FanotifyExecWatch.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using Told = ExecWatch::Told;

TEST(FanotifyExecWatchTest, RunnableMountsLeaveOutWhatHoldsNoProgram) {
  using Mount = FanotifyExecWatch::RunnableMount;
  struct Case {
    const char *line;
    std::vector<Mount> mounts;
  };
  const Case cases[] = {
      {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", {{22, "/", std::nullopt}}},
      {"25 22 0:45 / /mnt/with\\040space\\134slash rw - tmpfs t rw",
       {{25, "/mnt/with space\\slash", std::nullopt}}},
      {"26 22 0:46 / /media/usb rw,nosuid,noexec master:3 - vfat /dev/sdb1 rw", {}},
      {"27 22 0:5 / /proc rw,nosuid - proc proc rw", {}},
      {"28 22 0:25 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", {}},
      // A user's FUSE mount is theirs alone, unless they let others in.
      {"29 22 0:47 / /run/user/1001/doc rw - fuse.portal portal rw,user_id=1001,group_id=1001",
       {{29, "/run/user/1001/doc", 1001}}},
      {"30 22 0:48 / /mnt/shared rw - fuse.sshfs host: rw,user_id=1001,group_id=1001,allow_other",
       {{30, "/mnt/shared", std::nullopt}}},
      {"31 22 0:49 / /trailing\\04 rw - tmpfs t rw", {{31, "/trailing\\04", std::nullopt}}},
      {"x 22 0:49 / /no-id rw - tmpfs t rw", {}},
      // Mounted over at its own place, the lower one is reached by no path.
      {"40 22 0:50 / /stacked rw - tmpfs a rw\n41 40 0:51 / /stacked rw - tmpfs b rw",
       {{41, "/stacked", std::nullopt}}},
      {"a line that does not parse", {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FanotifyExecWatch::runnableMounts(c.line), c.mounts) << c.line;
  }
}

pid_t runInChild(const char *program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program, program, static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  return pid;
}

bool told(const ExecWatch::Execs &execs, pid_t pid) {
  return std::ranges::find(execs.pids, pid) != execs.pids.end();
}

// The kernel queues the event as the exec opens its program: once the child
// has run, one take tells it, once.
TEST(FanotifyExecWatchTest, TellsWhichProcessesRanAProgramOnce) {
  std::vector<std::string> lines;
  FanotifyExecWatch watch([&](std::string_view line) { lines.emplace_back(line); });
  if (watch.takeExecs().told == Told::nothing) {
    std::string said;
    for (const auto &line : lines) {
      said += "\n" + line;
    }
    GTEST_SKIP() << "the kernel refused:" << said;
  }
  const pid_t child = runInChild("/bin/true");
  const auto execs = watch.takeExecs();
  EXPECT_TRUE(told(execs, child));
  EXPECT_EQ(execs.told, Told::every);
  EXPECT_FALSE(told(watch.takeExecs(), child));
  EXPECT_NE(watch.mountNamespace(), 0u);
}

// A mount that appears is watched from the next take on, which says an exec
// may have gone untold meanwhile. Run in a mount namespace of its own, so
// the machine's mounts stay as they are.
TEST(FanotifyExecWatchTest, ANewMountIsWatchedAndItsGapSaid) {
  const pid_t test = ::fork();
  if (test == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    FanotifyExecWatch watch(nullptr);
    if (watch.takeExecs().told == Told::nothing) {
      ::_exit(77);
    }
    char folder[] = "/tmp/qm-exec-watch-XXXXXX";
    if (::mkdtemp(folder) == nullptr ||
        ::mount("qm-exec-watch", folder, "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(77);
    }
    const fs::path program = fs::path(folder) / "true";
    fs::copy_file("/bin/true", program);
    const bool gapSaid = watch.takeExecs().told == Told::withGaps;
    const pid_t child = runInChild(program.c_str());
    const auto execs = watch.takeExecs();
    ::umount(folder);
    ::rmdir(folder);
    ::_exit(!gapSaid ? 1 : !told(execs, child) ? 2 : execs.told != Told::every ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no mount namespace or exec watch here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no gap said, 2: the new mount's exec untold, 3: gaps";
}

} // namespace
} // namespace qm::platform
